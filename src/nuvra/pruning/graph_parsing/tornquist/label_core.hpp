// The parser state's label index in native form: channel labels as integer
// identifiers, unions by a union-find with path compression, the recorded
// label rows of every node as arrays of identifiers.
//
// A row is an immutable array of identifiers, one per channel of one output
// dimension; a union never rewrites it, reading a row resolves each
// identifier to the label that stands for it now (its root). Rows that were
// handed to Python as lists of label objects are "registered": each position
// is kept on the occurrence chain of its root, so that a union can rewrite
// those lists in place (the Python side does the writing).
//
// Nothing here touches Python objects.

#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace nuvra_labels {

// Identifiers (and row lengths) fit 32 bits: the index refuses anything
// larger, and halves the memory of its per-identifier arrays and rows.
typedef int32_t Id;

// Per-identifier bits.
enum : uint8_t {
    // The label may be pruned (read only while no label object exists).
    kPrunable = 1,
    // United away, removed, or never handed out.
    kDead = 2,
    // A label object stands for the identifier; its own flag and links hold.
    kObject = 4,
    // A channel-count pruner may count the label.
    kCounted = 8,
};

struct Occurrence {
    int32_t row;
    int32_t pos;
    int32_t next;
};

struct Group {
    bool prunable;
    std::vector<int32_t> nodes;
    std::vector<Id> labels;
};

class LabelCore {
  public:
    // ---- identifiers

    Id size() const { return static_cast<Id>(parent_.size()); }

    Id find(Id x) { return find_in(parent_.data(), x); }

    // Makes room for ``n`` identifiers in all, so that the per-identifier
    // arrays grow without being copied (a hint: more can still be added).
    void reserve(Id n) {
        size_t want = static_cast<size_t>(n);
        if (want <= parent_.capacity()) return;
        parent_.reserve(want);
        bits_.reserve(want);
        occ_head_.reserve(want);
        occ_tail_.reserve(want);
        scratch_.reserve(want);
        stamp_.reserve(want);
    }

    // Appends ``n`` identifiers from size() on; returns the first.
    Id add(Id n, bool prunable) {
        Id first = size();
        parent_.resize(first + n);
        for (Id i = 0; i < n; ++i) parent_[first + i] = first + i;
        bits_.resize(first + n, prunable ? kPrunable : 0);
        occ_head_.resize(first + n, -1);
        occ_tail_.resize(first + n, -1);
        return first;
    }

    // Identifiers below ``upto`` that were never handed out.
    void pad(Id upto) {
        Id first = size();
        if (upto <= first) return;
        add(upto - first, false);
        for (Id i = first; i < upto; ++i) bits_[i] |= kDead;
    }

    bool live(Id x) const { return x >= 0 && x < size() && !(bits_[x] & kDead); }
    uint8_t bits(Id x) const { return bits_[x]; }
    void set_bits(Id x, uint8_t mask) { bits_[x] |= mask; }
    void clear_bits(Id x, uint8_t mask) { bits_[x] &= static_cast<uint8_t>(~mask); }
    void set_prunable(Id x, bool prunable) {
        if (prunable) bits_[x] |= kPrunable; else bits_[x] &= static_cast<uint8_t>(~kPrunable);
    }

    // ``r`` (a live root) becomes part of ``b`` (a live root): its
    // occurrences move to ``b``. ``r`` stays live until killed.
    void unite(Id b, Id r) {
        parent_[r] = b;
        if (bits_[r] & kCounted) bits_[b] |= kCounted;
        int32_t head = occ_head_[r];
        if (head < 0) return;
        if (occ_head_[b] < 0) {
            occ_head_[b] = head;
        } else {
            occ_[occ_tail_[b]].next = head;
        }
        occ_tail_[b] = occ_tail_[r];
        occ_head_[r] = occ_tail_[r] = -1;
    }

    // Makes the unions of ``unions`` (pairs base, removed, as plan_merge
    // writes them) that need nothing but this index: the removed label has
    // no object, stands in no handed-out list and is not counted by a pruner
    // while ``pruners`` are about, and the base's flag, when the base has an
    // object, stays as it is (the removed label is prunable). Each such union
    // keeps the base prunable only when both were, and kills the removed
    // label. The other pairs are left in ``unions``, in order, for the caller.
    void unite_plain(std::vector<Id>& unions, bool pruners) {
        size_t kept = 0;
        uint8_t special = kObject | (pruners ? kCounted : 0);
        for (size_t j = 0; j + 1 < unions.size(); j += 2) {
            Id b = unions[j];
            Id r = unions[j + 1];
            if ((bits_[r] & special) || occ_head_[r] >= 0 || ((bits_[b] & kObject) && !(bits_[r] & kPrunable))) {
                unions[kept++] = b;
                unions[kept++] = r;
                continue;
            }
            if (!(bits_[r] & kPrunable)) bits_[b] &= static_cast<uint8_t>(~kPrunable);
            unite(b, r);
            bits_[r] |= kDead;
        }
        unions.resize(kept);
    }

    // Marks a live label dead without uniting it (it occurs nowhere).
    void kill(Id x) { bits_[x] |= kDead; }

    // ---- rows

    int32_t add_row(const Id* ids, Id n) {
        rows_.emplace_back(ids, ids + n);
        return static_cast<int32_t>(rows_.size() - 1);
    }

    int32_t add_range(Id first, Id n) {
        rows_.emplace_back(static_cast<size_t>(n));
        std::vector<Id>& row = rows_.back();
        for (Id i = 0; i < n; ++i) row[i] = first + i;
        return static_cast<int32_t>(rows_.size() - 1);
    }

    // A new row of the labels of ``rows``, one after the other.
    int32_t concat(const int32_t* rows, Id n_rows) {
        std::vector<Id> joined;
        for (Id k = 0; k < n_rows; ++k) {
            const std::vector<Id>& row = rows_[rows[k]];
            joined.insert(joined.end(), row.begin(), row.end());
        }
        for (Id& id : joined) id = find(id);
        rows_.push_back(std::move(joined));
        return static_cast<int32_t>(rows_.size() - 1);
    }

    Id row_size(int32_t r) const { return static_cast<Id>(rows_[r].size()); }
    Id row_id(int32_t r, Id pos) { return find(rows_[r][pos]); }
    const Id* row_data(int32_t r) const { return rows_[r].data(); }

    // Resolves every identifier of a row to its root (in place: same labels).
    void compress_row(int32_t r) {
        std::vector<Id>& row = rows_[r];
        for (Id& id : row) id = find(id);
    }

    // Puts each position of a row on the occurrence chain of its root.
    void register_row(int32_t r) {
        std::vector<Id>& row = rows_[r];
        for (size_t pos = 0; pos < row.size(); ++pos) {
            Id root = find(row[pos]);
            row[pos] = root;
            int32_t e = static_cast<int32_t>(occ_.size());
            occ_.push_back(Occurrence{r, static_cast<int32_t>(pos), -1});
            if (occ_head_[root] < 0) {
                occ_head_[root] = e;
            } else {
                occ_[occ_tail_[root]].next = e;
            }
            occ_tail_[root] = e;
        }
    }

    int32_t first_occurrence(Id x) const { return occ_head_[x]; }
    const Occurrence& occurrence(int32_t e) const { return occ_[e]; }

    // ---- nodes: the rows each node was recorded with (-1 for None)

    int32_t add_node(const int32_t* rows, Id n) {
        node_rows_.emplace_back(rows, rows + n);
        return static_cast<int32_t>(node_rows_.size() - 1);
    }

    Id n_nodes() const { return static_cast<Id>(node_rows_.size()); }
    Id node_size(int32_t s) const { return static_cast<Id>(node_rows_[s].size()); }
    int32_t node_row(int32_t s, Id k) const { return node_rows_[s][k]; }

    // ---- column merges

    // Ties ``n_rows`` rows of ``n_cols`` identifiers column by column: the
    // labels of connected columns become one, the smallest identifier
    // remaining. Writes the unions to make, in order (base, removed), into
    // ``unions`` and the label of each column into ``merged``. Makes no union
    // itself. Returns false when a label is dead.
    bool plan_merge(const int32_t* rows, Id n_rows, Id n_cols, std::vector<Id>& unions, std::vector<Id>& merged) {
        unions.clear();
        merged.assign(static_cast<size_t>(n_cols), -1);
        if (scratch_.size() < parent_.size()) {
            scratch_.resize(parent_.size());
            stamp_.resize(parent_.size(), 0);
        }
        if (plan_separate_columns(rows, n_rows, n_cols, unions, merged)) return true;
        for (Id k = 0; k < n_rows; ++k) {
            const std::vector<Id>& row = rows_[rows[k]];
            for (Id c = 0; c < n_cols; ++c) {
                if (bits_[find(row[c])] & kDead) return false;
            }
        }
        unions.clear();
        merged.assign(static_cast<size_t>(n_cols), -1);
        // A scratch union-find over the roots met.
        ++epoch_;
        members_.clear();
        for (Id k = 0; k < n_rows; ++k) {
            const std::vector<Id>& row = rows_[rows[k]];
            for (Id c = 0; c < n_cols; ++c) {
                Id root = find(row[c]);
                Id col_root = merged[c];
                if (col_root < 0) {
                    merged[c] = root;
                    touch(root);
                    continue;
                }
                touch(root);
                join(col_root, root);
            }
        }
        // Every scratch set's smallest member is its base; the others unite
        // into it (in the order met: no outcome of a union depends on it).
        for (Id m : members_) {
            Id base = scratch_find(m);
            if (base != m) {
                unions.push_back(base);
                unions.push_back(m);
            }
        }
        for (Id c = 0; c < n_cols; ++c) merged[c] = scratch_find(merged[c]);
        return true;
    }

    // A column merge in two steps, so that the caller can look at the labels
    // with objects (links live there) before anything changes:
    // plan() ties the rows (see plan_merge) and tells whether a label is
    // dead (-1), whether any label involved has an object (1) or none (0);
    // planned_objects() lists those; apply() makes the plain unions (when
    // ``plain``), leaves the others in pending() for the caller, and returns
    // a new row of the columns' labels.
    int plan(const int32_t* rows, Id n_rows) {
        Id n_cols = row_size(rows[0]);
        if (!plan_merge(rows, n_rows, n_cols, plan_unions_, plan_merged_)) return -1;
        for (Id x : plan_unions_) if (bits_[x] & kObject) return 1;
        for (Id x : plan_merged_) if (bits_[x] & kObject) return 1;
        return 0;
    }

    void planned_objects(std::vector<Id>& out) const {
        out.clear();
        for (Id x : plan_unions_) if (bits_[x] & kObject) out.push_back(x);
        for (Id x : plan_merged_) if (bits_[x] & kObject) out.push_back(x);
    }

    int32_t apply(bool pruners, bool plain) {
        if (plain) unite_plain(plan_unions_, pruners);
        rows_.emplace_back(plan_merged_);
        return static_cast<int32_t>(rows_.size() - 1);
    }

    const std::vector<Id>& pending() const { return plan_unions_; }

    // ---- grouping

    // The non-dependent live labels (``included`` by identifier) grouped by
    // the set of nodes whose recorded rows hold them, prunable and
    // unprunable apart, each kind in the order of its groups' smallest
    // labels. ``prunable`` gives each label's flag.
    void groups(const std::vector<uint8_t>& included, const std::vector<uint8_t>& prunable,
                std::vector<Group>& prunable_groups, std::vector<Group>& unprunable_groups) {
        Id n = size();
        int32_t n_slots = static_cast<int32_t>(node_rows_.size());
        // Nodes of every root, ascending and distinct (CSR, two passes). The
        // first pass also resolves every recorded row to roots, once (in
        // place: the same labels), so that both passes read roots directly;
        // a slot's mark in ``last`` is its number, in the second pass offset
        // by the number of slots, so that ``last`` needs no reset between.
        std::vector<uint8_t> resolved(rows_.size(), 0);
        std::vector<int32_t> count(static_cast<size_t>(n) + 1, 0);
        std::vector<int32_t> last(static_cast<size_t>(n), -1);
        for (int32_t s = 0; s < n_slots; ++s) {
            for (int32_t r : node_rows_[s]) {
                if (r < 0) continue;
                std::vector<Id>& row = rows_[r];
                if (!resolved[r]) {
                    resolved[r] = 1;
                    for (Id& id : row) id = find(id);
                }
                for (Id root : row) {
                    if (last[root] == s) continue;
                    last[root] = s;
                    ++count[root + 1];
                }
            }
        }
        for (Id i = 0; i < n; ++i) count[i + 1] += count[i];
        slots_.assign(static_cast<size_t>(count[n]), 0);
        fill_.assign(count.begin(), count.end() - 1);
        for (int32_t s = 0; s < n_slots; ++s) {
            int32_t mark = n_slots + s;
            for (int32_t r : node_rows_[s]) {
                if (r < 0) continue;
                for (Id root : rows_[r]) {
                    if (last[root] == mark) continue;
                    last[root] = mark;
                    slots_[fill_[root]++] = s;
                }
            }
        }
        std::unordered_map<std::vector<int32_t>, int32_t, NodeSetHash> by_nodes[2];
        std::vector<Group>* out[2] = {&unprunable_groups, &prunable_groups};
        std::vector<int32_t> key;
        // Neighbouring labels (one dimension's channels) mostly share their
        // nodes: the previous label's group is tried first.
        Id previous = -1;
        int previous_kind = -1;
        int32_t previous_group = -1;
        for (Id x = 0; x < n; ++x) {
            if (!included[x] || (bits_[x] & kDead)) continue;
            int kind = prunable[x] ? 1 : 0;
            int32_t g;
            if (previous >= 0 && kind == previous_kind &&
                count[x + 1] - count[x] == count[previous + 1] - count[previous] &&
                std::equal(slots_.begin() + count[x], slots_.begin() + count[x + 1], slots_.begin() + count[previous])) {
                g = previous_group;
            } else {
                key.assign(slots_.begin() + count[x], slots_.begin() + count[x + 1]);
                auto found = by_nodes[kind].find(key);
                if (found == by_nodes[kind].end()) {
                    g = static_cast<int32_t>(out[kind]->size());
                    by_nodes[kind].emplace(key, g);
                    out[kind]->push_back(Group{kind == 1, key, {}});
                } else {
                    g = found->second;
                }
            }
            (*out[kind])[g].labels.push_back(x);
            previous = x;
            previous_kind = kind;
            previous_group = g;
        }
    }

  private:
    // plan_merge for the common case that no label stands in two columns:
    // each column's labels become its smallest one. The unions come in the
    // order in which the general plan meets their labels (row by row). False,
    // with ``unions`` and ``merged`` to be redone, when a label stands in two
    // columns or is dead.
    bool plan_separate_columns(const int32_t* rows, Id n_rows, Id n_cols, std::vector<Id>& unions,
                               std::vector<Id>& merged) {
        // First pass: the column of every label (in ``scratch_``), the
        // smallest label of every column.
        ++epoch_;
        for (Id k = 0; k < n_rows; ++k) {
            const std::vector<Id>& row = rows_[rows[k]];
            for (Id c = 0; c < n_cols; ++c) {
                Id root = find(row[c]);
                if (bits_[root] & kDead) return false;
                if (stamp_[root] == epoch_) {
                    if (scratch_[root] != c) return false;
                    continue;
                }
                stamp_[root] = epoch_;
                scratch_[root] = c;
                if (merged[c] < 0 || root < merged[c]) merged[c] = root;
            }
        }
        // Second pass: every other label of a column unites into its
        // smallest, once, at its first place.
        ++epoch_;
        for (Id k = 0; k < n_rows; ++k) {
            const std::vector<Id>& row = rows_[rows[k]];
            for (Id c = 0; c < n_cols; ++c) {
                Id root = find(row[c]);
                if (stamp_[root] == epoch_) continue;
                stamp_[root] = epoch_;
                if (root != merged[c]) {
                    unions.push_back(merged[c]);
                    unions.push_back(root);
                }
            }
        }
        return true;
    }

    struct NodeSetHash {
        size_t operator()(const std::vector<int32_t>& v) const {
            size_t h = v.size();
            for (int32_t x : v) h ^= static_cast<size_t>(x) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
            return h;
        }
    };

    // The scratch union-find of one merge lives in dense arrays over all
    // identifiers; an entry counts only when stamped with the merge's epoch.
    void touch(Id root) {
        if (scratch_.size() < parent_.size()) {
            scratch_.resize(parent_.size());
            stamp_.resize(parent_.size(), 0);
        }
        if (stamp_[root] != epoch_) {
            stamp_[root] = epoch_;
            scratch_[root] = root;
            members_.push_back(root);
        }
    }

    Id scratch_find(Id x) { return find_in(scratch_.data(), x); }

    // Root of ``x`` in a parent array, halving the path on the way.
    static Id find_in(Id* parent, Id x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    }

    void join(Id a, Id b) {
        a = scratch_find(a);
        b = scratch_find(b);
        if (a == b) return;
        if (b < a) std::swap(a, b);
        scratch_[b] = a;
    }

    std::vector<Id> parent_;
    std::vector<uint8_t> bits_;
    std::vector<int32_t> occ_head_;
    std::vector<int32_t> occ_tail_;
    std::vector<Occurrence> occ_;
    std::vector<std::vector<Id>> rows_;
    std::vector<std::vector<int32_t>> node_rows_;
    std::vector<Id> scratch_;
    std::vector<uint32_t> stamp_;
    uint32_t epoch_ = 0;
    std::vector<Id> members_;
    std::vector<Id> plan_unions_;
    std::vector<Id> plan_merged_;
    std::vector<int32_t> slots_;
    std::vector<int32_t> fill_;
};

}  // namespace nuvra_labels
