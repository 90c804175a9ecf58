// Fake quantization of a CPU tensor in one pass forward and one pass backward.
//
// The symmetric and the asymmetric fake quantizers compute, from their range
// tensors (one value per channel), a scale s and a zero point z, and then
//     level  = clip(round(x / s) + z, q_min, q_max)
//     output = (level - z) * s
// with a straight-through rounding.  Composed of torch operations this reads
// and writes the tensor a dozen times and builds some twenty autograd nodes
// per quantizer; here the forward reads the input once and writes the output,
// and the backward recomputes the levels from the saved input while it writes
// the input gradient (over the incoming gradient, where nothing else holds
// that) and sums the range gradients.
//
// Every step rounds to the tensor's floating type exactly as the composed
// operations do (division, never a multiplication by the reciprocal; the
// zero point added after rounding; halves rounded up by adding the tie of
// round-half-to-even; torch's clamp, which keeps NaN and passes no gradient at
// its bounds), so outputs and input gradients are bit for bit those of the
// composed path.  The sums over the tensor that give the scale and zero-point
// gradients are accumulated in chunks of fixed size, block by block, and the
// chunks are added in a fixed order in double, so they do not depend on the
// number of threads; they agree with torch's sums to the rounding of those
// sums.
//
// Python sees two functions, `symmetric` and `asymmetric`, which return None
// for inputs they do not handle (another device, mixed dtypes, a tensor
// subclass, a broadcast the quantizer does not make); the caller then takes
// the composed path.  A third, `clipped_scale`, gives a layer's weight or
// bias times its clipped scale factors in the same way.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <torch/csrc/autograd/custom_function.h>
#include <torch/csrc/jit/frontend/tracer.h>
#include <torch/csrc/utils/pybind.h>

#include <pybind11/stl.h>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

namespace {

using torch::autograd::AutogradContext;
using torch::autograd::variable_list;

// Elements per chunk: the unit of parallel work and of the partial sums.
constexpr int64_t kChunk = 16384;
// Below this many elements a tensor is processed on the calling thread.
constexpr int64_t kParallelGrain = 32768;

// ---------------------------------------------------------------------------
// Rounding to the nearest integer, halves to even (torch.round).

// From 2^23 (float) or 2^52 (double) on every value is an integer; below,
// adding and subtracting that power rounds in the default rounding mode.
template <typename T>
struct Exact;
template <>
struct Exact<float> {
  static constexpr float kIntegral = 0x1p23f;
  using Bits = int32_t;
  static constexpr Bits kSign = INT32_MIN;
};
template <>
struct Exact<double> {
  static constexpr double kIntegral = 0x1p52;
  using Bits = int64_t;
  static constexpr Bits kSign = INT64_MIN;
};

template <typename T>
inline T round_half_even_native(T value) {
  const T magnitude = std::fabs(value);
  if (!(magnitude < Exact<T>::kIntegral)) {
    return value;  // integral already, infinite or NaN
  }
  return std::copysign((magnitude + Exact<T>::kIntegral) - Exact<T>::kIntegral, value);
}

inline float round_half_even(float value) {
  return round_half_even_native(value);
}
inline double round_half_even(double value) {
  return round_half_even_native(value);
}
// Half and bfloat16: rounded in float; the integer is representable again.
template <typename T>
inline T round_half_even(T value) {
  return static_cast<T>(round_half_even_native(static_cast<float>(value)));
}

// ---------------------------------------------------------------------------
// One element, in the tensor's type T (c10::Half and c10::BFloat16 round
// every operation back to themselves, as torch's kernels do).

struct Grid {
  double q_min;
  double q_max;
  bool half_up;
};

template <typename T>
struct ElementGrid {
  T q_min, q_max;
  explicit ElementGrid(const Grid& grid)
      : q_min(static_cast<T>(grid.q_min)), q_max(static_cast<T>(grid.q_max)) {}
};

template <typename T, bool kHalfUp, bool kZeroPoint>
struct Element {
  T scaled, rounded, level;

  Element(T x, T scale, T zero_point, const ElementGrid<T>& grid) {
    scaled = x / scale;
    T value = round_half_even(scaled);
    if (kHalfUp) {
      value = value + ((scaled - value) == static_cast<T>(0.5) ? static_cast<T>(1) : static_cast<T>(0));
    }
    if (kZeroPoint) {
      value = value + zero_point;
    }
    rounded = value;
    const T low = value < grid.q_min ? grid.q_min : value;
    level = grid.q_max < low ? grid.q_max : low;
  }

  bool inside() const {
    return level == rounded;
  }
  T centred(T zero_point) const {
    return kZeroPoint ? static_cast<T>(level - zero_point) : level;
  }
};

// ---------------------------------------------------------------------------
// Eight floats or four doubles at a time (GCC vector extensions; the AVX2
// clone of each loop uses one register per vector, the default clone two).

template <typename T>
struct Simd;
template <>
struct Simd<float> {
  typedef float V __attribute__((vector_size(32)));
  typedef int32_t M __attribute__((vector_size(32)));
  static constexpr int kLanes = 8;
};
template <>
struct Simd<double> {
  typedef double V __attribute__((vector_size(32)));
  typedef int64_t M __attribute__((vector_size(32)));
  static constexpr int kLanes = 4;
};
template <typename T>
inline typename Simd<T>::V load(const T* data) {
  typename Simd<T>::V value;
  std::memcpy(&value, data, sizeof(value));
  return value;
}

template <typename T>
inline void store(T* data, typename Simd<T>::V value) {
  std::memcpy(data, &value, sizeof(value));
}

template <typename T>
inline typename Simd<T>::V splat(T value) {
  typename Simd<T>::V vector;
  for (int lane = 0; lane < Simd<T>::kLanes; ++lane) {
    vector[lane] = value;
  }
  return vector;
}

template <typename T>
inline typename Simd<T>::V round_half_even(typename Simd<T>::V value) {
  using V = typename Simd<T>::V;
  using M = typename Simd<T>::M;
  const M bits = (M)value;
  const V magnitude = (V)(bits & ~Exact<T>::kSign);
  const V integral = splat<T>(Exact<T>::kIntegral);
  const V rounded = (magnitude + integral) - integral;
  const V signed_rounded = (V)((M)rounded | (bits & Exact<T>::kSign));
  return magnitude < integral ? signed_rounded : value;
}

// Lane-wise sums of a span's products.  Doubles add up in double; floats add
// up in float over blocks of kBlock vectors, and each block total joins a sum
// in double (one conversion per block keeps the loop short).
template <typename T>
struct LaneSums;

template <>
struct LaneSums<double> {
  Simd<double>::V sum = {};

  void add(Simd<double>::V value) {
    sum += value;
  }
  double total() const {
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
  }
};

template <>
struct LaneSums<float> {
  static constexpr int kBlock = 16;
  typedef double Wide __attribute__((vector_size(64)));
  Simd<float>::V block = {};
  Wide sum = {};
  int count = 0;

  void add(Simd<float>::V value) {
    block += value;
    if (++count == kBlock) {
      flush();
    }
  }
  void flush() {
    sum += __builtin_convertvector(block, Wide);
    block = Simd<float>::V{};
    count = 0;
  }
  double total() {
    flush();
    return ((sum[0] + sum[1]) + (sum[2] + sum[3])) + ((sum[4] + sum[5]) + (sum[6] + sum[7]));
  }
};

template <typename T, bool kHalfUp, bool kZeroPoint>
struct VectorElement {
  using V = typename Simd<T>::V;
  using M = typename Simd<T>::M;
  V scaled, rounded, level;

  VectorElement(V x, V scale, V zero_point, V q_min, V q_max) {
    scaled = x / scale;
    V value = round_half_even<T>(scaled);
    if (kHalfUp) {
      const V one = splat<T>(1);
      const V zero = splat<T>(0);
      value = value + ((scaled - value) == splat<T>(0.5) ? one : zero);
    }
    if (kZeroPoint) {
      value = value + zero_point;
    }
    rounded = value;
    const V low = value < q_min ? q_min : value;
    level = q_max < low ? q_max : low;
  }

  M inside() const {
    return level == rounded;
  }
  V centred(V zero_point) const {
    return kZeroPoint ? level - zero_point : level;
  }
};

// ---------------------------------------------------------------------------
// Loops over one contiguous span that shares a scale and a zero point.

template <typename T, bool kHalfUp, bool kZeroPoint>
inline void quantize_tail(const T* x, T* y, int64_t begin, int64_t n, T scale, T zero_point,
                          const ElementGrid<T>& grid) {
  for (int64_t i = begin; i < n; ++i) {
    const Element<T, kHalfUp, kZeroPoint> element(x[i], scale, zero_point, grid);
    y[i] = element.centred(zero_point) * scale;
  }
}

template <typename T, bool kHalfUp, bool kZeroPoint>
__attribute__((target_clones("avx2", "default"))) void quantize_span_simd(
    const T* x, T* y, int64_t n, T scale, T zero_point, ElementGrid<T> grid) {
  using V = typename Simd<T>::V;
  constexpr int kLanes = Simd<T>::kLanes;
  const V scales = splat(scale), zero_points = splat(zero_point);
  const V q_min = splat(grid.q_min), q_max = splat(grid.q_max);
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const VectorElement<T, kHalfUp, kZeroPoint> element(load(x + i), scales, zero_points, q_min, q_max);
    store(y + i, V(element.centred(zero_points) * scales));
  }
  quantize_tail<T, kHalfUp, kZeroPoint>(x, y, i, n, scale, zero_point, grid);
}

template <typename T, bool kHalfUp, bool kZeroPoint>
void quantize_span(const T* x, T* y, int64_t n, T scale, T zero_point, const ElementGrid<T>& grid) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    quantize_span_simd<T, kHalfUp, kZeroPoint>(x, y, n, scale, zero_point, grid);
  } else {
    quantize_tail<T, kHalfUp, kZeroPoint>(x, y, 0, n, scale, zero_point, grid);
  }
}

// The two sums a span contributes to the range gradients.
struct SpanSums {
  double scale = 0;    // sum of grad * d(output)/d(scale)
  double outside = 0;  // sum of grad over the elements clipped to the grid
};

template <typename T, bool kHalfUp, bool kZeroPoint, bool kInputGrad>
inline void backward_tail(
    const T* x, const T* grad, T* grad_input, int64_t begin, int64_t n, T scale, T zero_point,
    const ElementGrid<T>& grid, SpanSums& sums) {
  for (int64_t i = begin; i < n; ++i) {
    const Element<T, kHalfUp, kZeroPoint> element(x[i], scale, zero_point, grid);
    const bool inside = element.inside();
    const T centred = element.centred(zero_point);
    const T term = inside ? static_cast<T>(centred - element.scaled) : centred;
    const T g = grad[i];
    if (kInputGrad) {
      grad_input[i] = g * (inside ? static_cast<T>(1) : static_cast<T>(0));
    }
    sums.scale += static_cast<double>(static_cast<T>(g * term));
    if (kZeroPoint && !inside) {
      sums.outside += static_cast<double>(g);
    }
  }
}

template <typename T, bool kHalfUp, bool kZeroPoint, bool kInputGrad>
__attribute__((target_clones("avx2", "default"))) SpanSums backward_span_simd(
    const T* x, const T* grad, T* grad_input, int64_t n, T scale, T zero_point, ElementGrid<T> grid) {
  using V = typename Simd<T>::V;
  constexpr int kLanes = Simd<T>::kLanes;
  const V scales = splat(scale), zero_points = splat(zero_point);
  const V q_min = splat(grid.q_min), q_max = splat(grid.q_max);
  const V one = splat<T>(1), zero = splat<T>(0);
  LaneSums<T> scale_sums, outside_sums;
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const VectorElement<T, kHalfUp, kZeroPoint> element(load(x + i), scales, zero_points, q_min, q_max);
    const auto inside = element.inside();
    const V centred = element.centred(zero_points);
    const V term = inside ? V(centred - element.scaled) : centred;
    const V g = load(grad + i);
    if (kInputGrad) {
      store(grad_input + i, V(g * (inside ? one : zero)));
    }
    scale_sums.add(V(g * term));
    if (kZeroPoint) {
      outside_sums.add(V(inside ? zero : g));
    }
  }
  SpanSums sums;
  backward_tail<T, kHalfUp, kZeroPoint, kInputGrad>(x, grad, grad_input, i, n, scale, zero_point, grid, sums);
  sums.scale += scale_sums.total();
  sums.outside += outside_sums.total();
  return sums;
}

template <typename T, bool kHalfUp, bool kZeroPoint, bool kInputGrad>
SpanSums backward_span(
    const T* x, const T* grad, T* grad_input, int64_t n, T scale, T zero_point, const ElementGrid<T>& grid) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return backward_span_simd<T, kHalfUp, kZeroPoint, kInputGrad>(x, grad, grad_input, n, scale, zero_point, grid);
  } else {
    SpanSums sums;
    backward_tail<T, kHalfUp, kZeroPoint, kInputGrad>(x, grad, grad_input, 0, n, scale, zero_point, grid, sums);
    return sums;
  }
}

// ---------------------------------------------------------------------------
// The tensor as [outer, channels, inner]: channel c of row r is r % channels.

struct Layout {
  int64_t outer = 1;
  int64_t channels = 1;
  int64_t inner = 0;

  int64_t chunks_per_row() const {
    return (inner + kChunk - 1) / kChunk;
  }
  int64_t chunks() const {
    return outer * channels * chunks_per_row();
  }
};

// Calls body(chunk, channel, offset, length) for every chunk, in parallel.
template <typename Body>
void for_each_chunk(const Layout& layout, const Body& body) {
  const int64_t per_row = layout.chunks_per_row();
  const int64_t chunks = layout.chunks();
  if (chunks == 0) {
    return;
  }
  const int64_t chunk_length = std::min(layout.inner, kChunk);
  const int64_t grain = std::max<int64_t>(1, kParallelGrain / chunk_length);
  at::parallel_for(0, chunks, grain, [&](int64_t begin, int64_t end) {
    for (int64_t chunk = begin; chunk < end; ++chunk) {
      const int64_t row = chunk / per_row;
      const int64_t start = (chunk % per_row) * kChunk;
      const int64_t offset = row * layout.inner + start;
      body(chunk, row % layout.channels, offset, std::min(kChunk, layout.inner - start));
    }
  });
}

// How the range tensors (of one shape) broadcast against the input; nullopt
// when the input is not one this file handles.  One range for the whole
// tensor takes any layout: the loops read it as dense_input gives it.
std::optional<Layout> layout_of(const at::Tensor& input, at::IntArrayRef range_shape) {
  const int64_t range_numel = c10::multiply_integers(range_shape);
  if (range_numel == 1) {
    if (static_cast<int64_t>(range_shape.size()) > input.dim()) {
      return std::nullopt;
    }
    Layout layout;
    layout.inner = input.numel();  // any dense layout: the order of elements does not matter
    return layout;
  }
  if (static_cast<int64_t>(range_shape.size()) != input.dim() || !input.is_contiguous()) {
    return std::nullopt;
  }
  std::optional<int64_t> axis;
  for (int64_t dim = 0; dim < input.dim(); ++dim) {
    if (range_shape[dim] == 1) {
      continue;
    }
    if (axis.has_value() || range_shape[dim] != input.size(dim)) {
      return std::nullopt;
    }
    axis = dim;
  }
  Layout layout;
  const auto sizes = input.sizes();
  layout.outer = c10::multiply_integers(sizes.begin(), sizes.begin() + *axis);
  layout.channels = sizes[*axis];
  layout.inner = c10::multiply_integers(sizes.begin() + *axis + 1, sizes.end());
  return layout;
}

// The input as the loops read it: itself when its elements fill its memory
// without gaps (in any order), else a dense copy laid out as torch lays out
// an elementwise result of it.  Only a tensor with one range for all of it
// can be other than contiguous here (see layout_of): a slice of a larger
// tensor, as a chunk along the channels is.
at::Tensor dense_input(const at::Tensor& input) {
  if (input.is_non_overlapping_and_dense()) {
    return input;
  }
  return at::empty_like(input).copy_(input);
}

// A new tensor laid out like ``like``, for a result the size of a layer's
// weight or larger.  Memory of that size comes fresh from the system on
// every call (the C library maps it anew and gives it back when freed), and
// its first write faults once per 4 KiB page: for the weights of a large
// linear layer that is some hundred thousand faults per training step, more
// time than the quantization itself.  Where the system backs memory with
// huge pages on request, the result asks for them before it is first
// written.
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kHugePageAdviceBytes = size_t{32} << 20;

at::Tensor new_result_like(const at::Tensor& like) {
  at::Tensor result = at::empty_like(like);
#ifdef MADV_HUGEPAGE
  const size_t bytes = result.nbytes();
  if (bytes >= kHugePageAdviceBytes) {
    const auto start = reinterpret_cast<uintptr_t>(result.data_ptr());
    const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = (start + bytes) & ~(kHugePage - 1);
    if (last > first) {
      // Advice only: where it is refused, the memory stays as it was.
      (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
  }
#endif
  return result;
}

bool is_plain_cpu_tensor(const at::Tensor& tensor) {
  static const c10::DispatchKeySet plain({c10::DispatchKey::CPU, c10::DispatchKey::AutogradCPU,
                                          c10::DispatchKey::ADInplaceOrView, c10::DispatchKey::AutocastCPU});
  return tensor.defined() && tensor.layout() == at::kStrided && plain.isSupersetOf(tensor.key_set()) &&
      !tensor._fw_grad(/*level=*/0).defined();
}

// Whether the native nodes take ``input``: a plain CPU tensor of a floating
// type this file computes in, outside a TorchScript trace, and one that can
// be saved for the backward where gradients are on.
bool native_input(const at::Tensor& input) {
  if (torch::jit::tracer::isTracing() || !is_plain_cpu_tensor(input)) {
    return false;
  }
  if (input.is_inference() && at::GradMode::is_enabled()) {
    return false;  // an inference tensor cannot be saved for the backward
  }
  const auto dtype = input.scalar_type();
  return dtype == at::kFloat || dtype == at::kDouble || dtype == at::kHalf || dtype == at::kBFloat16;
}

// Whether the input and its range tensors can take the native path.
std::optional<Layout> native_layout(const at::Tensor& input, const std::vector<at::Tensor>& ranges,
                                    size_t buffers) {
  if (!native_input(input)) {
    return std::nullopt;
  }
  const auto dtype = input.scalar_type();
  for (size_t index = 0; index < ranges.size(); ++index) {
    const auto& range = ranges[index];
    // The calibrated bounds are buffers: their gradient is not computed here.
    if (!is_plain_cpu_tensor(range) || range.scalar_type() != dtype || range.sizes() != ranges[0].sizes() ||
        (index < buffers && range.requires_grad())) {
      return std::nullopt;
    }
  }
  return layout_of(input, ranges[0].sizes());
}

// A grad_output laid out like the input, as the loops read both in step
// (an expanded, lazily negated or all-zero gradient is materialised).
at::Tensor like_input(const at::Tensor& grad, const at::Tensor& input) {
  if (grad.scalar_type() == input.scalar_type() && grad.strides() == input.strides() && is_plain_cpu_tensor(grad)) {
    return grad;
  }
  return at::empty_like(input).copy_(grad);
}

// Whether nothing but this backward sees ``grad`` (moved out of the engine's
// list, so held once) or its memory: no other holder of the tensor, no other
// tensor on its storage. The input gradient may then be written over it, as
// the engine's gradient accumulation takes over such a buffer, instead of
// into a new tensor of the input's size.
bool is_private(const at::Tensor& grad) {
  // A Python object left over from a hook that looked at the gradient holds
  // it too, and counts when nothing holds that object (as the engine counts it).
  if (!torch::autograd::impl::is_tensor_stealable(grad, 1)) {
    return false;
  }
  const auto holders = grad.unsafeGetTensorImpl()->unsafe_storage().use_count();
  if (holders == 1) {
    return true;
  }
  // A view made by the backward before (the weight gradient of a matrix
  // product arrives as the transpose of the product) keeps its base alive:
  // the memory is still private when the view alone holds that base and the
  // two are all that hold the memory.
  if (holders != 2 || !grad.is_view()) {
    return false;
  }
  // Held once, by the view (or also by a Python object nothing else holds).
  const at::TensorBase& base = grad._base();
  const size_t base_uses = base.use_count();
  return base_uses <= 1 || (base_uses == 2 && base.unsafeGetTensorImpl()->pyobj_slot()->has_unique_reference());
}

// The gradient to read and the tensor to write the input gradient into: the
// gradient itself where no one else can see it (and also where it had to be
// laid out anew), else a new tensor.
std::pair<at::Tensor, at::Tensor> gradient_buffers(variable_list& grad_outputs, const at::Tensor& input,
                                                   bool needs_input_grad) {
  at::Tensor grad_output = std::move(grad_outputs[0]);
  const bool private_output = is_private(grad_output);
  at::Tensor grad = like_input(grad_output, input);
  const bool writable = private_output || !grad.is_same(grad_output);
  if (!needs_input_grad) {
    return {grad, at::Tensor()};
  }
  return {grad, writable ? grad : at::empty_like(input)};
}

// One value per channel of a range tensor, as a contiguous vector of T.
template <typename T>
std::vector<T> per_channel(const at::Tensor& range) {
  const auto values = range.contiguous();
  const T* data = values.data_ptr<T>();
  return std::vector<T>(data, data + values.numel());
}

template <typename T>
T clip(T value, T low, T high) {
  const T raised = value < low ? low : value;
  return high < raised ? high : raised;
}

// Gradient through torch's clamp: zero at the bounds and beyond (and at NaN).
template <typename T>
T clip_grad(T value, T low, T high, T grad) {
  return (low < value && value < high) ? grad : static_cast<T>(0);
}

template <typename T>
T from_double(double value) {
  // A Python float reaches a torch operation on a reduced floating type
  // through float.
  if constexpr (std::is_same_v<T, double>) {
    return value;
  } else {
    return static_cast<T>(static_cast<float>(value));
  }
}

// ---------------------------------------------------------------------------
// The elementwise passes over the whole tensor, dispatched on the flags.

template <typename T, bool kHalfUp, bool kZeroPoint>
void quantize_all(const at::Tensor& input, at::Tensor& output, const Layout& layout, const std::vector<T>& scale,
                  const std::vector<T>& zero_point, const Grid& grid) {
  const T* x = input.const_data_ptr<T>();
  T* y = output.mutable_data_ptr<T>();
  const ElementGrid<T> element_grid(grid);
  for_each_chunk(layout, [&](int64_t, int64_t channel, int64_t offset, int64_t length) {
    const T zero = kZeroPoint ? zero_point[channel] : static_cast<T>(0);
    quantize_span<T, kHalfUp, kZeroPoint>(x + offset, y + offset, length, scale[channel], zero, element_grid);
  });
}

template <typename T, bool kZeroPoint>
void quantize_pass(const at::Tensor& input, at::Tensor& output, const Layout& layout, const std::vector<T>& scale,
                   const std::vector<T>& zero_point, const Grid& grid) {
  if (grid.half_up) {
    quantize_all<T, true, kZeroPoint>(input, output, layout, scale, zero_point, grid);
  } else {
    quantize_all<T, false, kZeroPoint>(input, output, layout, scale, zero_point, grid);
  }
}

// Per-channel sums of the range gradients, and the input gradient if asked.
struct ChannelSums {
  std::vector<double> scale;
  std::vector<double> outside;
};

template <typename T, bool kHalfUp, bool kZeroPoint, bool kInputGrad>
ChannelSums backward_all(const at::Tensor& input, const at::Tensor& grad, at::Tensor& grad_input,
                         const Layout& layout, const std::vector<T>& scale, const std::vector<T>& zero_point,
                         const Grid& grid) {
  const T* x = input.const_data_ptr<T>();
  const T* g = grad.const_data_ptr<T>();
  T* gi = kInputGrad ? grad_input.mutable_data_ptr<T>() : nullptr;
  const ElementGrid<T> element_grid(grid);
  std::vector<SpanSums> partial(layout.chunks());
  for_each_chunk(layout, [&](int64_t chunk, int64_t channel, int64_t offset, int64_t length) {
    const T zero = kZeroPoint ? zero_point[channel] : static_cast<T>(0);
    partial[chunk] = backward_span<T, kHalfUp, kZeroPoint, kInputGrad>(
        x + offset, g + offset, kInputGrad ? gi + offset : nullptr, length, scale[channel], zero, element_grid);
  });
  ChannelSums sums{std::vector<double>(layout.channels, 0.0), std::vector<double>(layout.channels, 0.0)};
  const int64_t per_row = std::max<int64_t>(1, layout.chunks_per_row());
  for (size_t chunk = 0; chunk < partial.size(); ++chunk) {
    const int64_t channel = (static_cast<int64_t>(chunk) / per_row) % layout.channels;
    sums.scale[channel] += partial[chunk].scale;
    sums.outside[channel] += partial[chunk].outside;
  }
  return sums;
}

template <typename T, bool kZeroPoint>
ChannelSums backward_pass(const at::Tensor& input, const at::Tensor& grad, at::Tensor& grad_input,
                          const Layout& layout, const std::vector<T>& scale, const std::vector<T>& zero_point,
                          const Grid& grid) {
  const auto run = [&](auto half_up, auto input_grad) {
    return backward_all<T, decltype(half_up)::value, kZeroPoint, decltype(input_grad)::value>(
        input, grad, grad_input, layout, scale, zero_point, grid);
  };
  const bool input_grad = grad_input.defined();
  if (grid.half_up) {
    return input_grad ? run(std::true_type{}, std::true_type{}) : run(std::true_type{}, std::false_type{});
  }
  return input_grad ? run(std::false_type{}, std::true_type{}) : run(std::false_type{}, std::false_type{});
}

#define NUVRA_DISPATCH_FLOATING(dtype, name, ...) \
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, dtype, name, __VA_ARGS__)

// Range values kept from the forward pass for the backward: rows of a
// (fields, channels) tensor of the input's type.
template <typename T>
at::Tensor pack(const std::vector<std::vector<T>>& fields, const at::Tensor& like) {
  const int64_t channels = static_cast<int64_t>(fields[0].size());
  auto packed = at::empty({static_cast<int64_t>(fields.size()), channels}, like.options().requires_grad(false));
  T* data = packed.mutable_data_ptr<T>();
  for (const auto& field : fields) {
    data = std::copy(field.begin(), field.end(), data);
  }
  return packed;
}

template <typename T>
std::vector<T> unpack(const at::Tensor& packed, int64_t field) {
  const T* data = packed.const_data_ptr<T>() + field * packed.size(1);
  return std::vector<T>(data, data + packed.size(1));
}

// A range gradient, one value per channel, in the shape of the range tensors.
template <typename T>
at::Tensor range_grad(const std::vector<T>& values, at::IntArrayRef shape, const at::Tensor& like) {
  auto grad = at::empty(shape, like.options().requires_grad(false));
  std::copy(values.begin(), values.end(), grad.mutable_data_ptr<T>());
  return grad;
}

// What the backward passes need of the forward: the input, the layout of the
// range tensors and the grid.
struct Saved {
  at::Tensor input;
  at::Tensor range;
  std::vector<int64_t> range_shape;
  Grid grid;
  Layout layout;
};

void save(AutogradContext* ctx, const at::Tensor& input, const at::Tensor& range, at::IntArrayRef range_shape,
          const Grid& grid) {
  ctx->save_for_backward({input});
  ctx->saved_data["range"] = range;
  ctx->saved_data["range_shape"] = range_shape.vec();
  ctx->saved_data["q_min"] = grid.q_min;
  ctx->saved_data["q_max"] = grid.q_max;
  ctx->saved_data["half_up"] = grid.half_up;
}

Saved restore(AutogradContext* ctx) {
  // The backward is plain arithmetic, not torch operations: a graph of it
  // (create_graph=True) would hold no second derivative.
  TORCH_CHECK(!at::GradMode::is_enabled(),
              "fake quantization of CPU tensors is differentiable once: its backward cannot build a graph");
  Saved saved;
  // Saved-tensor hooks may hand back the input in another layout.
  saved.input = dense_input(ctx->get_saved_variables()[0]);
  saved.range = ctx->saved_data["range"].toTensor();
  saved.range_shape = ctx->saved_data["range_shape"].toIntVector();
  saved.grid = Grid{ctx->saved_data["q_min"].toDouble(), ctx->saved_data["q_max"].toDouble(),
                    ctx->saved_data["half_up"].toBool()};
  auto layout = layout_of(saved.input, saved.range_shape);
  if (!layout) {
    saved.input = saved.input.contiguous();
    layout = layout_of(saved.input, saved.range_shape);
  }
  TORCH_CHECK(layout.has_value(), "fake quantization: the saved input no longer matches its range tensors");
  saved.layout = *layout;
  return saved;
}

// ---------------------------------------------------------------------------
// Symmetric: scale = clamp_min((2 * threshold * clip(alpha)) / q_range, floor),
// zero point 0.

enum SymmetricField : int64_t { kTwiceThreshold, kAlpha, kUnfloored, kScale, kSymmetricFields };

struct SymmetricFakeQuantize : public torch::autograd::Function<SymmetricFakeQuantize> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& input, const at::Tensor& threshold,
                            const at::Tensor& alpha, double alpha_min, double alpha_max, int64_t q_range,
                            int64_t q_min, int64_t q_max, bool half_up, double scale_floor) {
    const at::Tensor dense = dense_input(input);
    const Layout layout = *layout_of(dense, threshold.sizes());
    const Grid grid{static_cast<double>(q_min), static_cast<double>(q_max), half_up};
    at::Tensor output = new_result_like(dense);
    at::Tensor range;
    NUVRA_DISPATCH_FLOATING(input.scalar_type(), "symmetric_fake_quantize", [&] {
      using T = scalar_t;
      const auto thresholds = per_channel<T>(threshold);
      const auto alphas = per_channel<T>(alpha);
      const T low = from_double<T>(alpha_min), high = from_double<T>(alpha_max);
      const T steps = static_cast<T>(q_range), floor = from_double<T>(scale_floor);
      std::vector<std::vector<T>> fields(kSymmetricFields);
      for (size_t c = 0; c < thresholds.size(); ++c) {
        const T twice = thresholds[c] * static_cast<T>(2);
        const T unfloored = (twice * clip(alphas[c], low, high)) / steps;
        fields[kTwiceThreshold].push_back(twice);
        fields[kAlpha].push_back(alphas[c]);
        fields[kUnfloored].push_back(unfloored);
        fields[kScale].push_back(unfloored < floor ? floor : unfloored);
      }
      quantize_pass<T, false>(dense, output, layout, fields[kScale], {}, grid);
      range = pack(fields, input);
    });
    save(ctx, dense, range, threshold.sizes(), grid);
    ctx->saved_data["alpha_min"] = alpha_min;
    ctx->saved_data["alpha_max"] = alpha_max;
    ctx->saved_data["q_range"] = q_range;
    ctx->saved_data["scale_floor"] = scale_floor;
    return output;
  }

  // The engine's own list, taken by reference: its gradient is moved out.
  static variable_list backward(AutogradContext* ctx, variable_list& grad_outputs) {
    const Saved saved = restore(ctx);
    auto [grad, grad_input] = gradient_buffers(grad_outputs, saved.input, ctx->needs_input_grad(0));
    at::Tensor grad_alpha;
    NUVRA_DISPATCH_FLOATING(saved.input.scalar_type(), "symmetric_fake_quantize_backward", [&] {
      using T = scalar_t;
      const auto scale = unpack<T>(saved.range, kScale);
      const ChannelSums sums =
          backward_pass<T, false>(saved.input, grad, grad_input, saved.layout, scale, {}, saved.grid);
      if (!ctx->needs_input_grad(2)) {
        return;
      }
      const auto twice = unpack<T>(saved.range, kTwiceThreshold);
      const auto alphas = unpack<T>(saved.range, kAlpha);
      const auto unfloored = unpack<T>(saved.range, kUnfloored);
      const T low = from_double<T>(ctx->saved_data["alpha_min"].toDouble());
      const T high = from_double<T>(ctx->saved_data["alpha_max"].toDouble());
      const T steps = static_cast<T>(ctx->saved_data["q_range"].toInt());
      const T floor = from_double<T>(ctx->saved_data["scale_floor"].toDouble());
      std::vector<T> values(scale.size());
      for (size_t c = 0; c < scale.size(); ++c) {
        const T grad_scale = static_cast<T>(sums.scale[c]);
        const T grad_unfloored = floor < unfloored[c] ? grad_scale : static_cast<T>(0);
        values[c] = clip_grad(alphas[c], low, high, static_cast<T>((grad_unfloored / steps) * twice[c]));
      }
      grad_alpha = range_grad(values, saved.range_shape, saved.input);
    });
    return {grad_input, at::Tensor(), grad_alpha, at::Tensor(), at::Tensor(), at::Tensor(),
            at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor()};
  }
};

// ---------------------------------------------------------------------------
// Asymmetric: the calibrated bounds moved and narrowed by the clipped alphas,
//     low  = min + (max - min) * clip(alpha_threshold)
//     high = low + (max - min) * clip(alpha_width)
//     width = clamp_min(high - low, floor * q_range),  scale = width / q_range
//     zero point = clip(round((-q_range * low) / width), q_min, q_max)

enum AsymmetricField : int64_t {
  kCalibratedWidth,
  kAlphaThreshold,
  kAlphaWidth,
  kUnflooredWidth,
  kWidth,
  kShiftedLow,
  kRoundedZeroPoint,
  kAsymmetricScale,
  kZeroPoint,
  kAsymmetricFields
};

struct AsymmetricFakeQuantize : public torch::autograd::Function<AsymmetricFakeQuantize> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& input, const at::Tensor& threshold_min,
                            const at::Tensor& threshold_max, const at::Tensor& alpha_threshold,
                            const at::Tensor& alpha_width, at::ArrayRef<double> alpha_bounds, int64_t q_range,
                            int64_t q_min, int64_t q_max, bool half_up, double scale_floor) {
    const at::Tensor dense = dense_input(input);
    const Layout layout = *layout_of(dense, threshold_min.sizes());
    const Grid grid{static_cast<double>(q_min), static_cast<double>(q_max), half_up};
    at::Tensor output = new_result_like(dense);
    at::Tensor range;
    NUVRA_DISPATCH_FLOATING(input.scalar_type(), "asymmetric_fake_quantize", [&] {
      using T = scalar_t;
      const auto minima = per_channel<T>(threshold_min);
      const auto maxima = per_channel<T>(threshold_max);
      const auto shifts = per_channel<T>(alpha_threshold);
      const auto widths = per_channel<T>(alpha_width);
      const T shift_low = from_double<T>(alpha_bounds[0]), shift_high = from_double<T>(alpha_bounds[1]);
      const T width_low = from_double<T>(alpha_bounds[2]), width_high = from_double<T>(alpha_bounds[3]);
      const T steps = static_cast<T>(q_range);
      const T floor = from_double<T>(scale_floor * static_cast<double>(q_range));
      const ElementGrid<T> element_grid(grid);
      std::vector<std::vector<T>> fields(kAsymmetricFields);
      for (size_t c = 0; c < minima.size(); ++c) {
        const T calibrated = maxima[c] - minima[c];
        const T low = minima[c] + calibrated * clip(shifts[c], shift_low, shift_high);
        const T high = low + calibrated * clip(widths[c], width_low, width_high);
        const T unfloored = high - low;
        const T width = unfloored < floor ? floor : unfloored;
        const T shifted = low * static_cast<T>(-q_range);
        const T raw = shifted / width;
        T rounded = round_half_even(raw);
        if (half_up) {
          rounded = rounded + ((raw - rounded) == static_cast<T>(0.5) ? static_cast<T>(1) : static_cast<T>(0));
        }
        fields[kCalibratedWidth].push_back(calibrated);
        fields[kAlphaThreshold].push_back(shifts[c]);
        fields[kAlphaWidth].push_back(widths[c]);
        fields[kUnflooredWidth].push_back(unfloored);
        fields[kWidth].push_back(width);
        fields[kShiftedLow].push_back(shifted);
        fields[kRoundedZeroPoint].push_back(rounded);
        fields[kAsymmetricScale].push_back(width / steps);
        fields[kZeroPoint].push_back(clip(rounded, element_grid.q_min, element_grid.q_max));
      }
      quantize_pass<T, true>(dense, output, layout, fields[kAsymmetricScale], fields[kZeroPoint], grid);
      range = pack(fields, input);
    });
    save(ctx, dense, range, threshold_min.sizes(), grid);
    ctx->saved_data["alpha_bounds"] = alpha_bounds.vec();
    ctx->saved_data["q_range"] = q_range;
    ctx->saved_data["scale_floor"] = scale_floor;
    return output;
  }

  // The engine's own list, taken by reference: its gradient is moved out.
  static variable_list backward(AutogradContext* ctx, variable_list& grad_outputs) {
    const Saved saved = restore(ctx);
    auto [grad, grad_input] = gradient_buffers(grad_outputs, saved.input, ctx->needs_input_grad(0));
    at::Tensor grad_shift, grad_width;
    NUVRA_DISPATCH_FLOATING(saved.input.scalar_type(), "asymmetric_fake_quantize_backward", [&] {
      using T = scalar_t;
      const auto scale = unpack<T>(saved.range, kAsymmetricScale);
      const auto zero_point = unpack<T>(saved.range, kZeroPoint);
      const ChannelSums sums =
          backward_pass<T, true>(saved.input, grad, grad_input, saved.layout, scale, zero_point, saved.grid);
      if (!ctx->needs_input_grad(3) && !ctx->needs_input_grad(4)) {
        return;
      }
      const auto calibrated = unpack<T>(saved.range, kCalibratedWidth);
      const auto shifts = unpack<T>(saved.range, kAlphaThreshold);
      const auto widths = unpack<T>(saved.range, kAlphaWidth);
      const auto unfloored = unpack<T>(saved.range, kUnflooredWidth);
      const auto width = unpack<T>(saved.range, kWidth);
      const auto shifted = unpack<T>(saved.range, kShiftedLow);
      const auto rounded = unpack<T>(saved.range, kRoundedZeroPoint);
      const auto bounds = ctx->saved_data["alpha_bounds"].toDoubleVector();
      const int64_t q_range = ctx->saved_data["q_range"].toInt();
      const T steps = static_cast<T>(q_range);
      const T floor = from_double<T>(ctx->saved_data["scale_floor"].toDouble() * static_cast<double>(q_range));
      const ElementGrid<T> element_grid(saved.grid);
      std::vector<T> shift_values(scale.size()), width_values(scale.size());
      for (size_t c = 0; c < scale.size(); ++c) {
        const T grad_scale = static_cast<T>(sums.scale[c]);
        // The zero point's gradient, -scale per element clipped to the grid.
        const T grad_zero_point = static_cast<T>(-sums.outside[c]) * scale[c];
        const T grad_rounded = clip_grad(rounded[c], element_grid.q_min, element_grid.q_max, grad_zero_point);
        const T grad_shifted = grad_rounded / width[c];
        const T grad_width =
            static_cast<T>(-grad_rounded * static_cast<T>((shifted[c] / width[c]) / width[c])) + grad_scale / steps;
        const T grad_unfloored = floor < unfloored[c] ? grad_width : static_cast<T>(0);
        // The low bound feeds the high bound, the width and the zero point.
        const T grad_low = (grad_unfloored + static_cast<T>(-grad_unfloored)) + grad_shifted * static_cast<T>(-q_range);
        shift_values[c] = clip_grad(shifts[c], from_double<T>(bounds[0]), from_double<T>(bounds[1]),
                                    static_cast<T>(grad_low * calibrated[c]));
        width_values[c] = clip_grad(widths[c], from_double<T>(bounds[2]), from_double<T>(bounds[3]),
                                    static_cast<T>(grad_unfloored * calibrated[c]));
      }
      grad_shift = range_grad(shift_values, saved.range_shape, saved.input);
      grad_width = range_grad(width_values, saved.range_shape, saved.input);
    });
    return {grad_input, at::Tensor(), at::Tensor(), grad_shift, grad_width, at::Tensor(), at::Tensor(),
            at::Tensor(), at::Tensor(), at::Tensor(), at::Tensor()};
  }
};

// ---------------------------------------------------------------------------
// A layer's scale factors: a weight or bias times its trainable factors
// clipped to [low, high], element by element, as one node.  Composed of
// torch operations (value * clamp(factor, low, high)) this is two forward
// operations and, in the backward, the product's gradient and the clamp's
// mask, each a node or an operation of its own, on tensors that are mostly a
// bias of a few dozen values.  Values and gradients are bit for bit those of
// the composed operations: the same products in the tensor's type, and no
// gradient where the factor lies at or beyond a bound (or is NaN), as torch's
// clamp passes none there.

template <typename Body>
void for_each_element(int64_t n, const Body& body) {
  at::parallel_for(0, n, kParallelGrain, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) {
      body(i);
    }
  });
}

struct ClippedScale : public torch::autograd::Function<ClippedScale> {
  static at::Tensor forward(AutogradContext* ctx, const at::Tensor& value, const at::Tensor& factor, double low,
                            double high) {
    at::Tensor output = new_result_like(value);
    NUVRA_DISPATCH_FLOATING(value.scalar_type(), "clipped_scale", [&] {
      using T = scalar_t;
      const T lowest = from_double<T>(low), highest = from_double<T>(high);
      const T* v = value.const_data_ptr<T>();
      const T* f = factor.const_data_ptr<T>();
      T* y = output.mutable_data_ptr<T>();
      for_each_element(value.numel(), [&](int64_t i) { y[i] = v[i] * clip(f[i], lowest, highest); });
    });
    ctx->save_for_backward({value, factor});
    ctx->saved_data["bounds"] = std::vector<double>{low, high};
    return output;
  }

  static variable_list backward(AutogradContext* ctx, variable_list grad_outputs) {
    TORCH_CHECK(!at::GradMode::is_enabled(),
                "scaling by clipped factors on the CPU is differentiable once: its backward cannot build a graph");
    const auto saved = ctx->get_saved_variables();
    at::Tensor value = saved[0];
    at::Tensor factor = saved[1];
    if (value.strides() != factor.strides() || !value.is_non_overlapping_and_dense()) {
      // Saved-tensor hooks may hand them back in other layouts.
      value = value.contiguous();
      factor = factor.contiguous();
    }
    const auto bounds = ctx->saved_data["bounds"].toDoubleVector();
    const at::Tensor grad = like_input(grad_outputs[0], value);
    at::Tensor grad_value, grad_factor;
    const bool needs_value = ctx->needs_input_grad(0), needs_factor = ctx->needs_input_grad(1);
    if (needs_value) {
      grad_value = at::empty_like(value);
    }
    if (needs_factor) {
      grad_factor = at::empty_like(factor);
    }
    NUVRA_DISPATCH_FLOATING(value.scalar_type(), "clipped_scale_backward", [&] {
      using T = scalar_t;
      const T lowest = from_double<T>(bounds[0]), highest = from_double<T>(bounds[1]);
      const T* v = value.const_data_ptr<T>();
      const T* f = factor.const_data_ptr<T>();
      const T* g = grad.const_data_ptr<T>();
      T* gv = needs_value ? grad_value.mutable_data_ptr<T>() : nullptr;
      T* gf = needs_factor ? grad_factor.mutable_data_ptr<T>() : nullptr;
      for_each_element(value.numel(), [&](int64_t i) {
        if (gv != nullptr) {
          gv[i] = g[i] * clip(f[i], lowest, highest);
        }
        if (gf != nullptr) {
          gf[i] = clip_grad(f[i], lowest, highest, static_cast<T>(g[i] * v[i]));
        }
      });
    });
    return {grad_value, grad_factor, at::Tensor(), at::Tensor()};
  }
};

// ---------------------------------------------------------------------------
// Python entry points: None where the composed path must run instead.

std::optional<at::Tensor> symmetric(const at::Tensor& input, const at::Tensor& threshold, const at::Tensor& alpha,
                                    double alpha_min, double alpha_max, int64_t q_range, int64_t q_min,
                                    int64_t q_max, bool half_up, double scale_floor) {
  if (!native_layout(input, {threshold, alpha}, 1)) {
    return std::nullopt;
  }
  return SymmetricFakeQuantize::apply(input, threshold, alpha, alpha_min, alpha_max, q_range, q_min, q_max, half_up,
                                      scale_floor);
}

std::optional<at::Tensor> asymmetric(const at::Tensor& input, const at::Tensor& threshold_min,
                                     const at::Tensor& threshold_max, const at::Tensor& alpha_threshold,
                                     const at::Tensor& alpha_width, std::vector<double> alpha_bounds,
                                     int64_t q_range, int64_t q_min, int64_t q_max, bool half_up,
                                     double scale_floor) {
  if (alpha_bounds.size() != 4) {
    throw std::invalid_argument("alpha_bounds holds the two bounds of each alpha");
  }
  if (!native_layout(input, {threshold_min, threshold_max, alpha_threshold, alpha_width}, 2)) {
    return std::nullopt;
  }
  return AsymmetricFakeQuantize::apply(input, threshold_min, threshold_max, alpha_threshold, alpha_width,
                                       at::ArrayRef<double>(alpha_bounds), q_range, q_min, q_max, half_up,
                                       scale_floor);
}

std::optional<at::Tensor> clipped_scale(const at::Tensor& value, const at::Tensor& factor, double low, double high) {
  if (!native_input(value) || !native_input(factor) || factor.scalar_type() != value.scalar_type() ||
      value.sizes() != factor.sizes() || value.strides() != factor.strides() ||
      !value.is_non_overlapping_and_dense()) {
    return std::nullopt;
  }
  return ClippedScale::apply(value, factor, low, high);
}

}  // namespace

PYBIND11_MODULE(TORCH_EXTENSION_NAME, module) {
  module.doc() =
      "Fused fake quantization of CPU tensors (forward and backward in one pass each), and a tensor scaled by its "
      "clipped factors.";
  namespace py = pybind11;
  module.def("symmetric", &symmetric, py::call_guard<py::gil_scoped_release>(), py::arg("input"),
             py::arg("threshold"), py::arg("alpha"), py::arg("alpha_min"), py::arg("alpha_max"), py::arg("q_range"),
             py::arg("q_min"), py::arg("q_max"), py::arg("half_up"), py::arg("scale_floor"),
             "Symmetric fake quantization of `input`, or None where it does not apply.");
  module.def("asymmetric", &asymmetric, py::call_guard<py::gil_scoped_release>(), py::arg("input"),
             py::arg("threshold_min"), py::arg("threshold_max"), py::arg("alpha_threshold"),
             py::arg("alpha_width"), py::arg("alpha_bounds"), py::arg("q_range"), py::arg("q_min"),
             py::arg("q_max"), py::arg("half_up"), py::arg("scale_floor"),
             "Asymmetric fake quantization of `input`, or None where it does not apply.");
  module.def("clipped_scale", &clipped_scale, py::call_guard<py::gil_scoped_release>(), py::arg("value"),
             py::arg("factor"), py::arg("low"), py::arg("high"),
             "`value * clamp(factor, low, high)` element by element, or None where it does not apply.");
}
