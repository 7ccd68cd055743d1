#pragma once
// ExchangeLoweringError: the error of the scheduler and of the snapshot model. StorageError: the
// layout error of the wider code generator, present here only wrapped inside ExchangeLoweringError.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "exchange/error.hpp"
#include "runtime/assert.hpp"

namespace kelvo_codegen::exchange {

enum class AmpOperandRole : std::uint8_t { Left, TransposedLeft, TransposedRight, Output, TransposedOutput };

struct BlockMajorOrder {
  enum class Kind : std::uint8_t { Matrix, TransposedMatrix };
  Kind kind = Kind::Matrix;
  std::uint64_t row_block = 0;
  std::uint64_t column_block = 0;
  friend bool operator==(const BlockMajorOrder&, const BlockMajorOrder&) = default;
};

class StorageError {
 public:
  enum class Kind : std::uint8_t { WrongShard, InvalidView, MatrixRank, AmpBlock, BlockMajorBlock, Overflow };

  static StorageError wrong_shard() { return StorageError(Kind::WrongShard); }
  static StorageError invalid_view() { return StorageError(Kind::InvalidView); }
  static StorageError matrix_rank() { return StorageError(Kind::MatrixRank); }
  static StorageError amp_block(AmpOperandRole role) {
    StorageError e(Kind::AmpBlock);
    e.role_ = role;
    return e;
  }
  static StorageError block_major_block(BlockMajorOrder order) {
    StorageError e(Kind::BlockMajorBlock);
    e.order_ = order;
    return e;
  }
  static StorageError overflow() { return StorageError(Kind::Overflow); }

  Kind kind() const { return kind_; }
  std::string message() const;
  std::string debug() const;
  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  explicit StorageError(Kind kind) : kind_(kind) {}
  Kind kind_;
  AmpOperandRole role_ = AmpOperandRole::Left;
  BlockMajorOrder order_{};
};

class ExchangeLoweringError {
 public:
  enum class Kind : std::uint8_t {
    Exchange,
    Storage,
    UnplacedShard,
    InvalidDestination,
    UnalignedPayload,
    SizeMismatch,
    Overflow,
    IncompatibleRepeatRows,
    DiagnosticTile,
    InvalidSnapshot,
    Invariant,
  };

  // An ExchangeError of the fabric library becomes the Exchange variant unchanged.
  ExchangeLoweringError(kelvo_exchange::ExchangeError error)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Exchange), detail_(error) {}
  ExchangeLoweringError(StorageError error)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Storage), detail_(error) {}

  static ExchangeLoweringError unplaced_shard() { return ExchangeLoweringError(Kind::UnplacedShard); }
  static ExchangeLoweringError invalid_destination() { return ExchangeLoweringError(Kind::InvalidDestination); }
  static ExchangeLoweringError unaligned_payload() { return ExchangeLoweringError(Kind::UnalignedPayload); }
  static ExchangeLoweringError size_mismatch() { return ExchangeLoweringError(Kind::SizeMismatch); }
  static ExchangeLoweringError overflow() { return ExchangeLoweringError(Kind::Overflow); }
  static ExchangeLoweringError incompatible_repeat_rows() { return ExchangeLoweringError(Kind::IncompatibleRepeatRows); }
  static ExchangeLoweringError diagnostic_tile(std::uint16_t tile) {
    return ExchangeLoweringError(Kind::DiagnosticTile, MissingTile{tile});
  }
  static ExchangeLoweringError invalid_snapshot(std::string text) {
    return ExchangeLoweringError(Kind::InvalidSnapshot, std::move(text));
  }
  static ExchangeLoweringError invariant(std::string text) {
    return ExchangeLoweringError(Kind::Invariant, std::move(text));
  }

  Kind kind() const { return kind_; }
  // What the error holds besides its kind; each accessor is for the kinds named (a fatal assertion
  // otherwise). The wrapped error of Exchange:
  const kelvo_exchange::ExchangeError& exchange() const { return detail<kelvo_exchange::ExchangeError>(); }
  // The wrapped error of Storage:
  const StorageError& storage() const { return detail<StorageError>(); }
  // The owned text of InvalidSnapshot and Invariant:
  const std::string& text() const { return detail<std::string>(); }
  // The missing tile of DiagnosticTile:
  std::uint16_t tile() const { return detail<MissingTile>().tile; }
  // True for Exchange holding Schedule with exactly this reason.
  bool is_exchange_schedule(kelvo_exchange::ScheduleReason reason) const {
    const auto* exchange = std::get_if<kelvo_exchange::ExchangeError>(&detail_);
    return exchange != nullptr && exchange->is_schedule(reason);
  }

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const ExchangeLoweringError&, const ExchangeLoweringError&) = default;

 private:
  struct MissingTile {
    std::uint16_t tile = 0;  // logical tile
    friend bool operator==(const MissingTile&, const MissingTile&) = default;
  };
  // Nothing for the kinds without detail; the wrapped error for Exchange and Storage; the tile for
  // DiagnosticTile; the text for InvalidSnapshot and Invariant.
  using Detail = std::variant<std::monostate, kelvo_exchange::ExchangeError, StorageError, MissingTile, std::string>;

  explicit ExchangeLoweringError(Kind kind, Detail detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  template <typename T>
  const T& detail() const {
    const T* held = std::get_if<T>(&detail_);
    KELVO_ASSERT(held != nullptr, "the lowering error holds the detail asked for");
    return *held;
  }

  Kind kind_;
  Detail detail_;
};

}  // namespace kelvo_codegen::exchange
