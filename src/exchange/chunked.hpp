#pragma once
// Chunked<T>: the sequence in which the program builder keeps every per-tile list that grows during
// scheduling (encoded words, receive events, sender rows, encoding checkpoints).
//
// The elements live in reference-counted chunks of 128. Copying a sequence copies one reference per
// chunk and no element; a write first makes the touched chunk unique (copying it only when another
// sequence still refers to it). So a trial copy of a tile's program state is cheap, and an edit near
// the end copies at most the chunks from the edit to the end.
//
// A chunk keeps its elements inside its own allocation (one allocation per chunk, reference count
// included), so the elements must be plain records that are copied bytewise.

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "exchange/block_pool.hpp"
#include "runtime/assert.hpp"

namespace kelvo_exchange::chunked {

inline constexpr std::size_t kChunkSize = 128;  // elements per chunk

// One chunk: up to kChunkSize elements in slots that stay unconstructed until written. Elements are
// moved and copied with memmove/memcpy, which is why they must be trivially copyable.
template <typename T>
class ChunkStorage {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "chunk elements are plain records copied bytewise");

 public:
  ChunkStorage() {}  // NOLINT(modernize-use-equals-default): the element slots are left unconstructed
  ChunkStorage(const ChunkStorage&) = delete;
  ChunkStorage& operator=(const ChunkStorage&) = delete;

  // A fresh chunk holding the first `count` elements of `source`.
  ChunkStorage(const ChunkStorage& source, std::size_t count) : size_(count) {
    std::memcpy(static_cast<void*>(items_), source.items_, count * sizeof(T));
  }

  std::size_t size() const { return size_; }
  bool full() const { return size_ == kChunkSize; }
  const T* data() const { return items_; }
  T& operator[](std::size_t index) { return items_[index]; }
  const T& operator[](std::size_t index) const { return items_[index]; }
  const T& back() const { return items_[size_ - 1]; }

  void push_back(const T& value) { std::memcpy(static_cast<void*>(items_ + size_++), &value, sizeof(T)); }
  void pop_back() { --size_; }
  void shrink_to(std::size_t count) { size_ = count; }
  // Inserts at `at`, shifting the later elements up; the chunk must not be full.
  void insert(std::size_t at, const T& value) {
    std::memmove(static_cast<void*>(items_ + at + 1), items_ + at, (size_ - at) * sizeof(T));
    std::memcpy(static_cast<void*>(items_ + at), &value, sizeof(T));
    ++size_;
  }
  void erase(std::size_t at) {
    std::memmove(static_cast<void*>(items_ + at), items_ + at + 1, (size_ - at - 1) * sizeof(T));
    --size_;
  }

  friend bool operator==(const ChunkStorage& a, const ChunkStorage& b) {
    return a.size_ == b.size_ && std::equal(a.items_, a.items_ + a.size_, b.items_);
  }

 private:
  std::size_t size_ = 0;  // elements
  union {
    T items_[kChunkSize];
  };
};

// Where chunks come from. A trial copy of a tile followed by a write makes a chunk unique, and the trial
// is usually dropped right after, so chunks of one size are freed and made again at a high rate: a
// chunk's block (chunk and reference count together, as allocate_shared lays them out) is taken from,
// and given back to, a per-thread free list. Makes a chunk: empty, or holding the first `count`
// elements of `source`.
template <typename Chunk, typename... Args>
std::shared_ptr<Chunk> make_chunk(const Args&... args) {
  return std::allocate_shared<Chunk>(BlockPoolAllocator<Chunk>(), args...);
}

// The chunk references of a sequence. The first kInlineChunks references live in place, so that
// copying a short sequence (most tiles hold at most a few hundred words, events or checkpoints)
// allocates nothing; a longer sequence moves every reference into `spilled_` and stays there.
template <typename Ref>
class ChunkRefs {
 public:
  static constexpr std::size_t kInlineChunks = 4;

  ChunkRefs() = default;
  ChunkRefs(const ChunkRefs&) = default;
  ChunkRefs& operator=(const ChunkRefs&) = default;
  ChunkRefs(ChunkRefs&& other) noexcept
      : inline_(std::move(other.inline_)), spilled_(std::move(other.spilled_)), size_(std::exchange(other.size_, 0)) {
    other.spilled_.clear();
  }
  ChunkRefs& operator=(ChunkRefs&& other) noexcept {
    inline_ = std::move(other.inline_);
    spilled_ = std::move(other.spilled_);
    other.spilled_.clear();
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::size_t size() const { return size_; }
  Ref& operator[](std::size_t index) { return data()[index]; }
  const Ref& operator[](std::size_t index) const { return data()[index]; }
  Ref& back() { return data()[size_ - 1]; }
  const Ref& back() const { return data()[size_ - 1]; }

  void push_back(Ref ref) {
    if (spilled_.empty()) {
      if (size_ < kInlineChunks) {
        inline_[size_++] = std::move(ref);
        return;
      }
      spilled_.reserve(2 * kInlineChunks);
      for (auto& held : inline_) spilled_.push_back(std::move(held));
    }
    spilled_.push_back(std::move(ref));
    ++size_;
  }
  void pop_back() {
    --size_;
    if (spilled_.empty()) {
      inline_[size_].reset();
    } else {
      spilled_.pop_back();
    }
  }
  void shrink_to(std::size_t count) {
    while (size_ > count) pop_back();
  }

 private:
  Ref* data() { return spilled_.empty() ? inline_.data() : spilled_.data(); }
  const Ref* data() const { return spilled_.empty() ? inline_.data() : spilled_.data(); }

  std::array<Ref, kInlineChunks> inline_{};
  std::vector<Ref> spilled_;  // every reference once more than kInlineChunks were held
  std::size_t size_ = 0;      // chunks
};

// The result of `Chunked::slice`: a borrowed view into one chunk when the range lies in one chunk,
// otherwise an owned copy of the elements. A borrowed slice is valid while the sequence is not written.
// The view is kept next to the owned copy (an empty vector for a borrowed slice, as a copy always
// holds elements of two chunks), so that making, reading and dropping a borrowed slice is a few
// instructions: the searches over a tile's lists take one per probe.
template <typename T>
class ChunkedSlice {
 public:
  explicit ChunkedSlice(std::span<const T> view) : view_(view) {}
  explicit ChunkedSlice(std::vector<T> owned) : owned_(std::move(owned)), view_(owned_) {}
  ChunkedSlice(const ChunkedSlice& other)
      : owned_(other.owned_), view_(other.borrowed() ? other.view_ : std::span<const T>(owned_)) {}
  // A moved vector keeps its buffer, so the view stays valid.
  ChunkedSlice(ChunkedSlice&& other) noexcept : owned_(std::move(other.owned_)), view_(other.view_) {
    other.view_ = {};
  }
  ChunkedSlice& operator=(const ChunkedSlice& other) {
    if (this != &other) {
      owned_ = other.owned_;
      view_ = other.borrowed() ? other.view_ : std::span<const T>(owned_);
    }
    return *this;
  }
  ChunkedSlice& operator=(ChunkedSlice&& other) noexcept {
    owned_ = std::move(other.owned_);
    view_ = std::exchange(other.view_, {});
    return *this;
  }
  ~ChunkedSlice() = default;

  bool borrowed() const { return owned_.empty(); }
  std::span<const T> view() const { return view_; }
  std::size_t size() const { return view_.size(); }
  const T& operator[](std::size_t index) const { return view_[index]; }
  operator std::span<const T>() const { return view_; }  // NOLINT: a slice is used where a span is expected

 private:
  std::vector<T> owned_;     // the elements of a slice across chunks, else empty
  std::span<const T> view_;  // the elements: into one chunk, or into owned_
};

template <typename T>
class Chunked {
 public:
  using value_type = T;
  using Chunk = ChunkStorage<T>;

  // Random-access iterator over the elements in order; valid while the sequence is not written.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const_iterator(const Chunked* owner, std::size_t index) : owner_(owner), index_(index) {}

    reference operator*() const { return (*owner_)[index_]; }
    pointer operator->() const { return &(*owner_)[index_]; }
    reference operator[](difference_type n) const { return (*owner_)[index_ + n]; }
    const_iterator& operator++() { ++index_; return *this; }
    const_iterator operator++(int) { auto copy = *this; ++index_; return copy; }
    const_iterator& operator--() { --index_; return *this; }
    const_iterator operator--(int) { auto copy = *this; --index_; return copy; }
    const_iterator& operator+=(difference_type n) { index_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { index_ -= n; return *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

    std::size_t index() const { return index_; }

   private:
    const Chunked* owner_ = nullptr;
    std::size_t index_ = 0;
  };

  Chunked() = default;
  Chunked(std::initializer_list<T> values) {
    for (const auto& value : values) push(value);
  }

  std::size_t len() const { return len_; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::size_t chunk_count() const { return chunks_.size(); }

  const T& operator[](std::size_t index) const {
    KELVO_ASSERT(index < len_, "index out of bounds");
    return (*chunks_[index / kChunkSize])[index % kChunkSize];
  }
  const T& back() const {
    KELVO_ASSERT(len_ != 0, "index out of bounds");
    return chunks_.back()->back();
  }

  // Writable access to one element; makes its chunk unique first.
  T& at_mut(std::size_t index) {
    KELVO_ASSERT(index < len_, "index out of bounds");
    return make_unique(index / kChunkSize)[index % kChunkSize];
  }
  void set(std::size_t index, T value) { at_mut(index) = std::move(value); }

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, len_); }

  void push(T value) {
    // The common case, an append to a last chunk that only this sequence holds, stays inline.
    if (len_ % kChunkSize != 0) {
      auto& slot = chunks_.back();
      if (slot.use_count() == 1) {
        slot->push_back(value);
        ++len_;
        return;
      }
    }
    push_to_new_or_shared_chunk(value);
  }

  // Makes this sequence the first `count` elements of `source`: the chunks it keeps whole are shared,
  // a last chunk kept in part is copied (only its kept elements), so that appending after the prefix
  // writes without copying again. Equal to a copy of `source` truncated to `count`, without taking
  // and then dropping references to the chunks after the prefix.
  void assign_prefix(const Chunked& source, std::size_t count) {
    KELVO_ASSERT(count <= source.len_, "assertion failed: len <= self.len");
    chunks_.shrink_to(0);
    const std::size_t whole = count / kChunkSize;
    for (std::size_t c = 0; c < whole; ++c) chunks_.push_back(source.chunks_[c]);
    const std::size_t tail = count % kChunkSize;
    if (tail != 0) {
      const auto& last = source.chunks_[whole];
      chunks_.push_back(last->size() == tail ? last : make_chunk<Chunk>(*last, tail));
    }
    len_ = count;
  }

  // Appends two elements in order (the two words of a paired send).
  void extend(const std::pair<T, T>& values) {
    push(values.first);
    push(values.second);
  }

  void truncate(std::size_t new_len) {
    KELVO_ASSERT(new_len <= len_, "assertion failed: len <= self.len");
    const std::size_t kept_chunks = (new_len + kChunkSize - 1) / kChunkSize;
    chunks_.shrink_to(kept_chunks);
    const std::size_t tail = new_len % kChunkSize;
    if (tail != 0 && chunks_.back()->size() > tail) {
      // A shared last chunk is replaced by a copy of only the elements it keeps.
      auto& slot = chunks_.back();
      if (slot.use_count() != 1) {
        slot = make_chunk<Chunk>(*slot, tail);
      } else {
        slot->shrink_to(tail);
      }
    }
    len_ = new_len;
  }

  void insert(std::size_t index, T value) {
    KELVO_ASSERT(index <= len_, "assertion failed: index <= self.len");
    // Events and rows are mostly placed after every earlier one: that append stays inline.
    if (index == len_) {
      push(std::move(value));
      return;
    }
    insert_before_end(index, value);
  }

  T remove(std::size_t index) {
    KELVO_ASSERT(index < len_, "assertion failed: index < self.len");
    const std::size_t chunk = index / kChunkSize;
    Chunk& target = make_unique(chunk);
    const T removed = target[index % kChunkSize];
    target.erase(index % kChunkSize);
    // Pull the first element of each following chunk back into the previous one.
    for (std::size_t next = chunk + 1; next < chunks_.size(); ++next) {
      Chunk& source = make_unique(next);
      const T moved = source[0];
      source.erase(0);
      make_unique(next - 1).push_back(moved);
    }
    --len_;
    if (len_ % kChunkSize == 0) chunks_.pop_back();
    return removed;
  }

  // The elements start..end: a view into one chunk when they lie in it, else an owned copy.
  ChunkedSlice<T> slice(std::size_t start, std::size_t end) const {
    KELVO_ASSERT(start <= end && end <= len_,
                 "assertion failed: range.start <= range.end && range.end <= self.len");
    if (start == end) return ChunkedSlice<T>(std::span<const T>());
    if (start / kChunkSize == (end - 1) / kChunkSize) {
      const Chunk& chunk = *chunks_[start / kChunkSize];
      return ChunkedSlice<T>(std::span<const T>(chunk.data() + start % kChunkSize, end - start));
    }
    return ChunkedSlice<T>(copy_range(start, end));
  }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(len_);
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      out.insert(out.end(), chunks_[c]->data(), chunks_[c]->data() + chunks_[c]->size());
    }
    return out;
  }

  // True when both sequences hold the very same chunk at `chunk_index` (shared, not merely equal).
  bool shares_chunk_with(const Chunked& other, std::size_t chunk_index) const {
    return chunk_index < chunks_.size() && chunk_index < other.chunks_.size() &&
           chunks_[chunk_index] == other.chunks_[chunk_index];
  }

  friend bool operator==(const Chunked& a, const Chunked& b) {
    if (a.len_ != b.len_) return false;
    for (std::size_t c = 0; c < a.chunks_.size(); ++c) {
      if (a.chunks_[c] != b.chunks_[c] && *a.chunks_[c] != *b.chunks_[c]) return false;
    }
    return true;
  }

 private:
  // Inserts at an `index` before the end: into the chunk at `index`, a full chunk passing its
  // last element on to the front of the next one (a fresh chunk after the last).
  [[gnu::noinline]] void insert_before_end(std::size_t index, const T& value) {
    std::size_t chunk = index / kChunkSize;
    std::size_t at = index % kChunkSize;
    T carried = value;
    for (;;) {
      if (chunk == chunks_.size()) {
        chunks_.push_back(make_chunk<Chunk>());
        chunks_.back()->push_back(carried);
        break;
      }
      Chunk& target = make_unique(chunk);
      if (!target.full()) {
        target.insert(at, carried);
        break;
      }
      const T overflow = target.back();
      target.pop_back();
      target.insert(at, carried);
      carried = overflow;
      ++chunk;
      at = 0;
    }
    ++len_;
  }

  // The elements start..end of a range across chunks, for `slice`. Kept out of line so that the
  // borrowed case of `slice` stays a few instructions.
  [[gnu::noinline]] std::vector<T> copy_range(std::size_t start, std::size_t end) const {
    std::vector<T> owned;
    owned.reserve(end - start);
    for (std::size_t at = start; at < end;) {
      const Chunk& chunk = *chunks_[at / kChunkSize];
      const std::size_t from = at % kChunkSize;
      const std::size_t to = std::min(chunk.size(), from + (end - at));
      owned.insert(owned.end(), chunk.data() + from, chunk.data() + to);
      at += to - from;
    }
    return owned;
  }

  // The slow part of `push`: a fresh chunk after a full one, or a copy of a shared last chunk. Kept
  // out of line so that the inline part of `push` stays a few instructions.
  [[gnu::noinline]] void push_to_new_or_shared_chunk(const T& value) {
    if (len_ % kChunkSize == 0) chunks_.push_back(make_chunk<Chunk>());
    make_unique(chunks_.size() - 1).push_back(value);
    ++len_;
  }

  // The chunk at `chunk_index`, copied first when another sequence still shares it.
  Chunk& make_unique(std::size_t chunk_index) {
    auto& slot = chunks_[chunk_index];
    if (slot.use_count() != 1) slot = make_chunk<Chunk>(*slot, slot->size());
    return *slot;
  }

  ChunkRefs<std::shared_ptr<Chunk>> chunks_;
  std::size_t len_ = 0;  // elements
};

// Partition points of a chunked sequence: the length of the prefix whose elements satisfy a predicate
// that holds for a prefix of the sequence and for nothing after it.

namespace detail {

// The searches read a chunk's elements through a pointer: a chunk keeps them in one array, so those
// from the chunk's first element (at `start`) on are contiguous.
template <typename T>
const T* chunk_elements(const Chunked<T>& sequence, std::size_t start) {
  return &sequence[start];
}

// The partition point of a sequence whose last element is not in the prefix, known to lie in a chunk
// from `first_chunk` on: the chunk is found through the last element of each chunk, then the element
// within that chunk's contiguous storage, so that a search touches one chunk's memory.
template <typename T, typename InPrefix>
std::size_t partition_point_in_chunks(const Chunked<T>& sequence, std::size_t first_chunk, InPrefix in_prefix) {
  const std::size_t len = sequence.len();
  std::size_t lo = first_chunk;
  std::size_t hi = (len - 1) / kChunkSize;  // the last chunk, whose last element is not in the prefix
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (in_prefix(sequence[mid * kChunkSize + kChunkSize - 1])) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const std::size_t start = lo * kChunkSize;
  const T* first = chunk_elements(sequence, start);
  const T* last = first + std::min(kChunkSize, len - start);
  return start + static_cast<std::size_t>(std::partition_point(first, last, in_prefix) - first);
}

}  // namespace detail

// The length of the prefix of `sequence` whose elements satisfy `in_prefix`. Searches mostly end at or
// past the last element, so that one is tested first.
template <typename T, typename InPrefix>
std::size_t partition_point(const Chunked<T>& sequence, InPrefix in_prefix) {
  const std::size_t len = sequence.len();
  if (len == 0 || in_prefix(sequence.back())) return len;
  return detail::partition_point_in_chunks(sequence, 0, in_prefix);
}

// The same partition point, for a caller whose point mostly lies at or a few elements before the end:
// after the last element, the search gallops backwards from it (steps 1, 2, 4, ...) within the last
// chunk and bisects the last step, so that such a point costs a few probes of the memory around the
// last element. A point before the last chunk is bisected as `partition_point` does.
template <typename T, typename InPrefix>
std::size_t partition_point_near_end(const Chunked<T>& sequence, InPrefix in_prefix) {
  const std::size_t len = sequence.len();
  if (len == 0 || in_prefix(sequence.back())) return len;
  const std::size_t start = (len - 1) / kChunkSize * kChunkSize;  // the last chunk's first element
  const T* first = detail::chunk_elements(sequence, start);
  std::size_t hi = len - 1 - start;  // the element at hi is not in the prefix
  std::size_t lo = 0;                // once found: the element at lo is
  for (std::size_t step = 1;; step *= 2) {
    if (hi < step) {
      if (!in_prefix(first[0])) {
        return start == 0 ? 0 : detail::partition_point_in_chunks(sequence, 0, in_prefix);
      }
      lo = 0;
      break;
    }
    const std::size_t probe = hi - step;
    if (in_prefix(first[probe])) {
      lo = probe;
      break;
    }
    hi = probe;
  }
  return start + static_cast<std::size_t>(std::partition_point(first + lo + 1, first + hi, in_prefix) - first);
}

// The same partition point, for a caller that knows every element before `from` is in the prefix.
// The element at `from` is tested first, then the last one. A point in the chunk of `from` is then
// found by galloping from there (steps 1, 2, 4, ...) and bisecting the last step, so that a point a
// few elements on costs a few probes of memory the previous search already touched; a point in a
// later chunk is bisected.
template <typename T, typename InPrefix>
std::size_t partition_point_from(const Chunked<T>& sequence, std::size_t from, InPrefix in_prefix) {
  const std::size_t len = sequence.len();
  if (from >= len) return len;
  if (!in_prefix(sequence[from])) return from;
  if (in_prefix(sequence.back())) return len;
  const std::size_t chunk = from / kChunkSize;
  const std::size_t start = chunk * kChunkSize;
  const T* first = detail::chunk_elements(sequence, start);
  const std::size_t n = std::min(kChunkSize, len - start);
  if (in_prefix(first[n - 1])) return detail::partition_point_in_chunks(sequence, chunk + 1, in_prefix);
  std::size_t lo = from - start + 1;  // every element before lo is in the prefix
  std::size_t hi = n - 1;             // the element at hi is not
  for (std::size_t step = 1; lo < hi; step *= 2) {
    const std::size_t probe = lo + std::min(step, hi - lo) - 1;
    if (!in_prefix(first[probe])) {
      hi = probe;
      break;
    }
    lo = probe + 1;
  }
  return start + static_cast<std::size_t>(std::partition_point(first + lo, first + hi, in_prefix) - first);
}

}  // namespace kelvo_exchange::chunked
