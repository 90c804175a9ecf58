# C-level entry points of the tensor bookkeeping: the recorder looks up and
# registers several tensors per traced call.

cpdef object get_tensor_uid(object tensor)
cpdef object get_links_to_tensor(object tensor)
cpdef object extend_links_to_tensor(object tensor, str name)
