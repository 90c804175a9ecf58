# The native label index of label_core.hpp, for the parser state's modules.

from libc.stdint cimport int32_t, int64_t, uint8_t
from libcpp cimport bool as cbool
from libcpp.vector cimport vector


cdef extern from "label_core.hpp" namespace "nuvra_labels":
    ctypedef int32_t Id

    cdef enum:
        kPrunable
        kDead
        kObject
        kCounted
        kLogged

    cdef struct Occurrence:
        int32_t row
        int32_t pos
        int32_t next

    cdef cppclass Group:
        cbool prunable
        vector[int32_t] nodes
        vector[Id] labels

    cdef cppclass LabelCore:
        vector[void*] slots
        Id size()
        Id find(Id x)
        void reserve(Id n)
        Id add(Id n, cbool prunable)
        void pad(Id upto)
        cbool live(Id x)
        uint8_t bits(Id x)
        void set_bits(Id x, uint8_t mask)
        void clear_bits(Id x, uint8_t mask)
        void set_prunable(Id x, cbool prunable)
        void unite(Id b, Id r)
        void unite_plain(vector[Id]& unions, cbool pruners)
        void kill(Id x)
        int32_t count_row(int32_t r)
        void counts_of(int32_t k, vector[Id]& keys, vector[int64_t]& counts)
        int32_t add_row(const Id* ids, Id n)
        int32_t add_range(Id first, Id n)
        int32_t concat(const int32_t* rows, Id n_rows)
        Id row_size(int32_t r)
        Id row_id(int32_t r, Id pos)
        const Id* row_data(int32_t r)
        void compress_row(int32_t r)
        void register_row(int32_t r)
        int32_t first_occurrence(Id x)
        const Occurrence& occurrence(int32_t e)
        int32_t add_node(const int32_t* rows, Id n)
        Id n_nodes()
        Id node_size(int32_t s)
        int32_t node_row(int32_t s, Id k)
        int plan(const int32_t* rows, Id n_rows)
        void planned_objects(vector[Id]& out)
        int32_t apply(cbool pruners, cbool plain)
        const vector[Id]& pending()
        void mark_object(Id x)
        const vector[Id]& objects()
        void groups(const vector[uint8_t]& object_kinds, const vector[int32_t]& slot_rank,
                    vector[Group]& prunable_groups, vector[Group]& unprunable_groups)
