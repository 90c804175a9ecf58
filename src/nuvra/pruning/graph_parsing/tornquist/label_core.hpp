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
#include <utility>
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
    // A pruner whose count map is made later counts the label (or a label
    // united into it): its unions go to the count log.
    kLogged = 16,
};

struct Occurrence {
    int32_t row;
    int32_t pos;
    int32_t next;
};

// The labels a deferred channel-count pruner counts: a span of the counted
// pool (their roots when it was made, repeats kept) and the length the count
// log had then.
struct CountRecord {
    size_t start;
    Id size;
    size_t log_start;
};

struct Group {
    bool prunable;
    std::vector<int32_t> nodes;
    std::vector<Id> labels;
};

// Rows: spans of one pool of identifiers; nodes: spans of one pool of rows.
struct Span {
    size_t start;
    Id size;
};

// The growable arrays of an index, apart from its scalars, so that they can
// be handed from one index to the next whole (see LabelCore::Spare).
struct LabelArrays {
    // One slot per identifier for the index's user (the Python side keeps
    // its label objects there), null until set.
    std::vector<void*> slots;
    std::vector<Id> parent_;
    std::vector<uint8_t> bits_;
    std::vector<int32_t> occ_head_;
    std::vector<int32_t> occ_tail_;
    std::vector<Occurrence> occ_;
    std::vector<Id> row_pool_;
    std::vector<Span> rows_;
    std::vector<int32_t> node_pool_;
    std::vector<size_t> node_start_;
    std::vector<Id> scratch_;
    std::vector<uint32_t> stamp_;
    std::vector<Id> members_;
    std::vector<Id> plan_unions_;
    std::vector<Id> plan_merged_;
    // The roots of a planned merge whose unions apply() makes from them.
    std::vector<Id> plan_roots_;
    std::vector<Id> objects_;
    std::vector<Id> classes_;
    std::vector<Id> class_parent_;
    std::vector<int32_t> class_slot_;
    std::vector<uint8_t> kinds_;
    // Pairs (base, removed) of every union of a logged label, in order.
    std::vector<Id> count_log_;
    std::vector<Id> counted_pool_;
    std::vector<CountRecord> counts_;

    // Calls ``f`` with every array.
    template <class F>
    void each(F&& f) {
        f(slots), f(parent_), f(bits_), f(occ_head_), f(occ_tail_), f(occ_), f(row_pool_), f(rows_);
        f(node_pool_), f(node_start_), f(scratch_), f(stamp_), f(members_), f(plan_unions_);
        f(plan_merged_), f(plan_roots_), f(objects_), f(classes_), f(class_parent_), f(class_slot_), f(kinds_);
        f(count_log_), f(counted_pool_), f(counts_);
    }

    // The bytes the arrays hold.
    size_t bytes() {
        size_t total = 0;
        each([&](auto& array) { total += array.capacity() * sizeof(array[0]); });
        return total;
    }

    void clear() {
        each([](auto& array) { array.clear(); });
    }
};

class LabelCore : private LabelArrays {
  public:
    // The arrays of an index live as long as it does; those of the last
    // index a thread dropped are handed to its next one (see Spare), so that
    // a parse after the first writes to memory the process already holds.
    LabelCore();
    ~LabelCore();
    LabelCore(const LabelCore&) = delete;
    LabelCore& operator=(const LabelCore&) = delete;

    using LabelArrays::slots;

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
        row_pool_.reserve(want);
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
        if (bits_[r] & kLogged) log_union(b, r);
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

    // Makes the unions of ``unions`` (pairs base, removed, as a column merge
    // plans them) that need nothing but this index: the removed label has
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

    // ---- deferred counts

    // A channel-count pruner over the labels of row ``r`` whose count map is
    // made later: keeps their roots (repeats counted) and logs the unions of
    // those labels from now on. Returns the record's number.
    int32_t count_row(int32_t r) {
        size_t start = counted_pool_.size();
        Id n = rows_[r].size;
        for (Id pos = 0; pos < n; ++pos) {
            Id root = find(row_ptr(r)[pos]);
            bits_[root] |= kLogged;
            counted_pool_.push_back(root);
        }
        counts_.push_back(CountRecord{start, n, count_log_.size()});
        return static_cast<int32_t>(counts_.size() - 1);
    }

    // The count map of record ``k`` as the pruner would have kept it had it
    // heard of every union since: each label it counted with its number of
    // positions, then for every union of a label with positions its base
    // gains them (the removed label keeps its entry). Keys in the order a
    // dictionary would have gained them.
    void counts_of(int32_t k, std::vector<Id>& keys, std::vector<int64_t>& counts) {
        const CountRecord& record = counts_[k];
        keys.clear();
        counts.clear();
        // The scratch arrays of the merges tell where a label's entry is: an
        // entry counts only when stamped with this call's epoch.
        ensure_scratch();
        ++epoch_;
        const uint32_t epoch = epoch_;
        auto add = [&](Id x, int64_t n) {
            if (stamp_[x] == epoch) {
                counts[scratch_[x]] += n;
                return;
            }
            stamp_[x] = epoch;
            scratch_[x] = static_cast<Id>(keys.size());
            keys.push_back(x);
            counts.push_back(n);
        };
        for (Id i = 0; i < record.size; ++i) add(counted_pool_[record.start + i], 1);
        for (size_t j = record.log_start; j + 1 < count_log_.size(); j += 2) {
            Id removed = count_log_[j + 1];
            if (stamp_[removed] != epoch || counts[scratch_[removed]] <= 0) continue;
            add(count_log_[j], counts[scratch_[removed]]);
        }
    }

    // ---- rows

    int32_t add_row(const Id* ids, Id n) {
        size_t start = row_pool_.size();
        row_pool_.insert(row_pool_.end(), ids, ids + n);
        return new_span(start, n);
    }

    int32_t add_range(Id first, Id n) {
        size_t start = row_pool_.size();
        row_pool_.resize(start + static_cast<size_t>(n));
        Id* row = row_pool_.data() + start;
        for (Id i = 0; i < n; ++i) row[i] = first + i;
        return new_span(start, n);
    }

    // A new row of the labels of ``rows``, one after the other.
    int32_t concat(const int32_t* rows, Id n_rows) {
        std::vector<Id> joined;
        for (Id k = 0; k < n_rows; ++k) {
            const Id* row = row_ptr(rows[k]);
            joined.insert(joined.end(), row, row + row_size(rows[k]));
        }
        for (Id& id : joined) id = find(id);
        return add_row(joined.data(), static_cast<Id>(joined.size()));
    }

    Id row_size(int32_t r) const { return rows_[r].size; }
    Id row_id(int32_t r, Id pos) { return find(row_ptr(r)[pos]); }
    // Valid until the next row is added.
    const Id* row_data(int32_t r) const { return row_pool_.data() + rows_[r].start; }

    // Resolves every identifier of a row to its root (in place: same labels).
    void compress_row(int32_t r) {
        Id* row = row_ptr(r);
        Id n = rows_[r].size;
        for (Id pos = 0; pos < n; ++pos) row[pos] = find(row[pos]);
    }

    // Puts each position of a row on the occurrence chain of its root.
    void register_row(int32_t r) {
        Id* row = row_ptr(r);
        Id n = rows_[r].size;
        for (Id pos = 0; pos < n; ++pos) {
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
        node_start_.push_back(node_pool_.size());
        node_pool_.insert(node_pool_.end(), rows, rows + n);
        return static_cast<int32_t>(node_start_.size() - 1);
    }

    Id n_nodes() const { return static_cast<Id>(node_start_.size()); }
    Id node_size(int32_t s) const { return static_cast<Id>(node_end(s) - node_start_[s]); }
    int32_t node_row(int32_t s, Id k) const { return node_pool_[node_start_[s] + k]; }

    // ---- column merges

    // A column merge ties rows of one length column by column: the labels
    // of connected columns become one, the smallest identifier remaining.
    // It runs in two steps, so that the caller can look at the labels with
    // objects (links live there) before anything changes:
    // plan() ties the rows and tells whether a label is dead (-1), whether
    // any label involved has an object (1) or none (0); planned_objects()
    // lists those; apply() makes the unions that need nothing but this index
    // (see unite_plain, when ``plain``), leaves the others in pending() for
    // the caller, in order (base, removed), and returns a new row of the
    // columns' labels.
    //
    // In the common merge each label stands in one column only: the other
    // labels of a column unite into its smallest, each at its first place,
    // row by row, and apply() makes those unions while it walks the roots
    // plan() found, position by position. Otherwise a scratch union-find over the labels met plans
    // the unions, which are listed.
    int plan(const int32_t* rows, Id n_rows) {
        Id n_cols = row_size(rows[0]);
        plan_unions_.clear();
        plan_merged_.assign(static_cast<size_t>(n_cols), -1);
        plan_direct_ = false;
        ensure_scratch();
        uint8_t seen = 0;
        plan_roots_.resize(static_cast<size_t>(n_rows) * static_cast<size_t>(n_cols));
        int columns = scan_columns(rows, n_rows, n_cols, plan_merged_, plan_roots_.data(), seen);
        if (columns < 0) return -1;
        if (columns == 1) {
            plan_direct_ = true;
        } else {
            connect_columns(rows, n_rows, n_cols, plan_unions_, plan_merged_, seen);
        }
        return (seen & kObject) ? 1 : 0;
    }

    void planned_objects(std::vector<Id>& out) {
        out.clear();
        if (plan_direct_) {
            for (Id root : plan_roots_) {
                if (bits_[root] & kObject) out.push_back(root);
            }
            return;
        }
        for (Id x : plan_unions_) if (bits_[x] & kObject) out.push_back(x);
        for (Id x : plan_merged_) if (bits_[x] & kObject) out.push_back(x);
    }

    int32_t apply(bool pruners, bool plain) {
        if (plan_direct_) {
            plan_direct_ = false;
            column_unions(plan_roots_.data(), plan_merged_, plain, pruners);
        } else if (plain) {
            unite_plain(plan_unions_, pruners);
        }
        return add_row(plan_merged_.data(), static_cast<Id>(plan_merged_.size()));
    }

    const std::vector<Id>& pending() const { return plan_unions_; }

    // ---- label objects

    // Notes that a label object stands for ``x`` from now on.
    void mark_object(Id x) {
        if (bits_[x] & kObject) return;
        bits_[x] |= kObject;
        objects_.push_back(x);
    }

    // The identifiers with label objects, in the order they were made.
    const std::vector<Id>& objects() const { return objects_; }

    // ---- grouping

    // Kinds of labels for grouping.
    enum : uint8_t { kLeftOut = 0, kUnprunable = 1, kPrunableKind = 2 };

    // The live labels that are not left out grouped by the set of nodes
    // whose recorded rows hold them, prunable and unprunable apart, each kind
    // in the order of its groups' smallest labels; a group's nodes are listed
    // by ``slot_rank`` (a rank per slot). A label without an object is prunable by its flag;
    // ``object_kinds`` gives the kind of each label of objects(), in order.
    //
    // The node sets are found in one walk over the recorded rows, slot by
    // slot: every label carries a class that stands for the slots met so far
    // (a class is its parent class and one more slot), and neighbouring
    // labels mostly move from the same class to the same next one.
    void groups(const std::vector<uint8_t>& object_kinds, const std::vector<int32_t>& slot_rank,
                std::vector<Group>& prunable_groups, std::vector<Group>& unprunable_groups) {
        Id n = size();
        // The class of every label (0 until a slot holds it).
        classes_.assign(static_cast<size_t>(n), 0);
        Id* cls = classes_.data();
        Id* parent = parent_.data();
        // Classes: (parent class, slot); class 0 holds no slot.
        class_parent_.assign(1, -1);
        class_slot_.assign(1, -1);
        std::unordered_map<uint64_t, Id> next_class;
        // Every identifier's parent made its root, in one pass: a union keeps
        // the smaller identifier, so a parent is mostly met (and resolved)
        // before its children.
        for (Id x = 0; x < n; ++x) {
            Id p = parent[x];
            if (p != x) parent[x] = p < x ? parent[p] : find_in(parent, p);
        }
        std::vector<uint8_t> resolved(rows_.size(), 0);
        int32_t n_slots = static_cast<int32_t>(node_start_.size());
        for (int32_t s = 0; s < n_slots; ++s) {
            Id from = -1;
            Id to = -1;
            // Moves ``root`` to the class of this slot after its own.
            auto step = [&](Id root) {
                Id c = cls[root];
                if (c == to) return;  // moved on in this slot already
                if (c != from) {
                    if (class_slot_[c] == s) return;  // met in this slot already
                    uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(c)) << 32) |
                                   static_cast<uint32_t>(s);
                    auto found = next_class.find(key);
                    if (found == next_class.end()) {
                        to = static_cast<Id>(class_parent_.size());
                        class_parent_.push_back(c);
                        class_slot_.push_back(s);
                        next_class.emplace(key, to);
                    } else {
                        to = found->second;
                    }
                    from = c;
                }
                cls[root] = to;
            };
            for (size_t k = node_start_[s], end = node_end(s); k < end; ++k) {
                int32_t r = node_pool_[k];
                if (r < 0) continue;
                Id* row = row_ptr(r);
                const Id row_n = rows_[r].size;
                if (resolved[r]) {
                    for (Id pos = 0; pos < row_n; ++pos) step(row[pos]);
                } else {
                    // Resolved to roots once, in place (the same labels).
                    resolved[r] = 1;
                    for (Id pos = 0; pos < row_n; ++pos) {
                        Id root = parent[row[pos]];
                        row[pos] = root;
                        step(root);
                    }
                }
            }
        }
        // Kinds of the labels with objects; the others' come from their flags.
        kinds_.assign(static_cast<size_t>(n), 0);
        uint8_t* kinds = kinds_.data();
        for (size_t j = 0; j < objects_.size() && j < object_kinds.size(); ++j) kinds[objects_[j]] = object_kinds[j];
        std::vector<Group>* out[3] = {nullptr, &unprunable_groups, &prunable_groups};
        std::vector<Id> group_of[3];
        group_of[kUnprunable].assign(class_parent_.size(), -1);
        group_of[kPrunableKind].assign(class_parent_.size(), -1);
        const uint8_t* bits = bits_.data();
        for (Id x = 0; x < n; ++x) {
            uint8_t b = bits[x];
            if (b & kDead) continue;
            uint8_t kind = (b & kObject) ? kinds[x] : ((b & kPrunable) ? kPrunableKind : kUnprunable);
            if (kind == kLeftOut) continue;
            Id c = cls[x];
            Id& g = group_of[kind][c];
            if (g < 0) {
                g = static_cast<Id>(out[kind]->size());
                out[kind]->push_back(Group{kind == kPrunableKind, class_slots(c, slot_rank), {}});
            }
            (*out[kind])[g].labels.push_back(x);
        }
    }

  private:
    Id* row_ptr(int32_t r) { return row_pool_.data() + rows_[r].start; }

    void log_union(Id b, Id r) {
        bits_[b] |= kLogged;
        count_log_.push_back(b);
        count_log_.push_back(r);
    }

    int32_t new_span(size_t start, Id n) {
        rows_.push_back(Span{start, n});
        return static_cast<int32_t>(rows_.size() - 1);
    }

    size_t node_end(int32_t s) const {
        return static_cast<size_t>(s) + 1 < node_start_.size() ? node_start_[s + 1] : node_pool_.size();
    }

    // The slots of a class, ascending by ``slot_rank`` (ties and slots
    // beyond it in slot order).
    std::vector<int32_t> class_slots(Id c, const std::vector<int32_t>& slot_rank) const {
        std::vector<int32_t> slots;
        for (; c > 0; c = class_parent_[c]) slots.push_back(class_slot_[c]);
        std::reverse(slots.begin(), slots.end());
        const size_t n_ranked = slot_rank.size();
        std::stable_sort(slots.begin(), slots.end(), [&](int32_t a, int32_t b) {
            int64_t ra = static_cast<size_t>(a) < n_ranked ? slot_rank[a] : INT64_MAX;
            int64_t rb = static_cast<size_t>(b) < n_ranked ? slot_rank[b] : INT64_MAX;
            return ra < rb;
        });
        return slots;
    }

    void ensure_scratch() {
        if (scratch_.size() < parent_.size()) {
            scratch_.resize(parent_.size());
            stamp_.resize(parent_.size(), 0);
        }
    }

    // First walk of a column merge: the root at every position (in
    // ``roots``, row after row), the column of every label (in
    // ``scratch_``) and the smallest label of every column (in ``merged``),
    // and the bits of every label met or-ed into ``seen``. Returns -1 when a
    // label is dead, 0 when a label stands in two columns (``merged`` is
    // then to be redone), 1 otherwise.
    int scan_columns(const int32_t* rows, Id n_rows, Id n_cols, std::vector<Id>& merged, Id* roots, uint8_t& seen) {
        ++epoch_;
        const uint32_t epoch = epoch_;
        Id* parent = parent_.data();
        const uint8_t* bits = bits_.data();
        uint32_t* stamp = stamp_.data();
        Id* column = scratch_.data();
        Id* best = merged.data();
        uint8_t any = 0;
        for (Id k = 0; k < n_rows; ++k) {
            const Id* row = row_ptr(rows[k]);
            Id* row_roots = roots + static_cast<size_t>(k) * static_cast<size_t>(n_cols);
            for (Id c = 0; c < n_cols; ++c) {
                Id root = find_in(parent, row[c]);
                row_roots[c] = root;
                uint8_t b = bits[root];
                if (b & kDead) return -1;
                if (stamp[root] == epoch) {
                    if (column[root] != c) return dead_or_shared(rows, n_rows, n_cols);
                    continue;
                }
                any |= b;
                stamp[root] = epoch;
                column[root] = c;
                if (best[c] < 0 || root < best[c]) best[c] = root;
            }
        }
        seen = any;
        return 1;
    }

    // scan_columns met a label in two columns: -1 when some label of the
    // rows is dead, else 0.
    int dead_or_shared(const int32_t* rows, Id n_rows, Id n_cols) {
        for (Id k = 0; k < n_rows; ++k) {
            const Id* row = row_ptr(rows[k]);
            for (Id c = 0; c < n_cols; ++c) {
                if (bits_[find(row[c])] & kDead) return -1;
            }
        }
        return 0;
    }

    // Second walk of a merge whose labels each stand in one column, over the
    // roots the first walk found: every other label of a column unites into
    // its smallest, once, at its first place. With ``plain`` a union that
    // needs nothing but this index is made at once (as unite_plain makes
    // it); the others are listed in pending(), in the order met. A root met
    // again was united here already (it is a root no longer) or listed
    // (stamped).
    void column_unions(const Id* roots, const std::vector<Id>& merged, bool plain, bool pruners) {
        ++epoch_;
        const uint32_t epoch = epoch_;
        const size_t n_cols = merged.size();
        const size_t n = n_cols == 0 ? 0 : plan_roots_.size();
        const Id* best = merged.data();
        Id* parent = parent_.data();
        uint8_t* bits = bits_.data();
        uint32_t* stamp = stamp_.data();
        const int32_t* occ_head = occ_head_.data();
        const uint8_t special = kObject | (pruners ? kCounted : 0);
        for (size_t i = 0, c = 0; i < n; ++i, c = (c + 1 == n_cols) ? 0 : c + 1) {
            Id root = roots[i];
            Id base = best[c];
            if (root == base || parent[root] != root) continue;
            uint8_t removed = bits[root];
            if (plain && !(removed & special) && occ_head[root] < 0 &&
                !((bits[base] & kObject) && !(removed & kPrunable))) {
                if (!(removed & kPrunable)) bits[base] &= static_cast<uint8_t>(~kPrunable);
                if (removed & kCounted) bits[base] |= kCounted;
                if (removed & kLogged) log_union(base, root);
                parent[root] = base;
                bits[root] = static_cast<uint8_t>(removed | kDead);
                continue;
            }
            if (stamp[root] == epoch) continue;
            stamp[root] = epoch;
            plan_unions_.push_back(base);
            plan_unions_.push_back(root);
        }
    }

    // The general column merge (a label stands in several columns): a
    // scratch union-find over the roots met; every scratch set's smallest
    // member is its base, the others unite into it (in the order met: no
    // outcome of a union depends on it). ``seen`` gets the bits of every
    // label met.
    void connect_columns(const int32_t* rows, Id n_rows, Id n_cols, std::vector<Id>& unions,
                         std::vector<Id>& merged, uint8_t& seen) {
        unions.clear();
        merged.assign(static_cast<size_t>(n_cols), -1);
        ++epoch_;
        members_.clear();
        uint8_t any = 0;
        for (Id k = 0; k < n_rows; ++k) {
            const Id* row = row_ptr(rows[k]);
            for (Id c = 0; c < n_cols; ++c) {
                Id root = find(row[c]);
                any |= bits_[root];
                Id col_root = merged[c];
                touch(root);
                if (col_root < 0) {
                    merged[c] = root;
                    continue;
                }
                join(col_root, root);
            }
        }
        for (Id m : members_) {
            Id base = scratch_find(m);
            if (base != m) {
                unions.push_back(base);
                unions.push_back(m);
            }
        }
        for (Id c = 0; c < n_cols; ++c) merged[c] = scratch_find(merged[c]);
        seen = any;
    }

    // The scratch union-find of one merge lives in dense arrays over all
    // identifiers; an entry counts only when stamped with the merge's epoch.
    void touch(Id root) {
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

    // Arrays kept for the next index of the thread; larger ones are freed.
    static constexpr size_t kMaxSpareBytes = size_t(64) << 20;
    struct Spare {
        LabelArrays arrays;
        size_t bytes = 0;
    };
    static Spare& spare();

    uint32_t epoch_ = 0;
    bool plan_direct_ = false;
};

inline LabelCore::Spare& LabelCore::spare() {
    static thread_local Spare kept;
    return kept;
}

inline LabelCore::LabelCore() {
    Spare& kept = spare();
    std::swap(static_cast<LabelArrays&>(*this), kept.arrays);
    kept.bytes = 0;
    LabelArrays::clear();
}

inline LabelCore::~LabelCore() {
    Spare& kept = spare();
    size_t bytes = LabelArrays::bytes();
    if (bytes <= kMaxSpareBytes && bytes >= kept.bytes) {
        LabelArrays::clear();
        std::swap(static_cast<LabelArrays&>(*this), kept.arrays);
        kept.bytes = bytes;
    }
}

}  // namespace nuvra_labels
