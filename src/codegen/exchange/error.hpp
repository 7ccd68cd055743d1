#pragma once
// ExchangeLoweringError: the error of the scheduler and of the snapshot model. StorageError: the
// layout error of the wider code generator, present here only wrapped inside ExchangeLoweringError.

#include <cstdint>
#include <string>

#include "exchange/error.hpp"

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
      : kind_(Kind::Exchange), exchange_(error) {}
  ExchangeLoweringError(StorageError error)  // NOLINT(google-explicit-constructor)
      : kind_(Kind::Storage), storage_(error) {}

  static ExchangeLoweringError unplaced_shard() { return ExchangeLoweringError(Kind::UnplacedShard); }
  static ExchangeLoweringError invalid_destination() { return ExchangeLoweringError(Kind::InvalidDestination); }
  static ExchangeLoweringError unaligned_payload() { return ExchangeLoweringError(Kind::UnalignedPayload); }
  static ExchangeLoweringError size_mismatch() { return ExchangeLoweringError(Kind::SizeMismatch); }
  static ExchangeLoweringError overflow() { return ExchangeLoweringError(Kind::Overflow); }
  static ExchangeLoweringError incompatible_repeat_rows() { return ExchangeLoweringError(Kind::IncompatibleRepeatRows); }
  static ExchangeLoweringError diagnostic_tile(std::uint16_t tile) {
    ExchangeLoweringError e(Kind::DiagnosticTile);
    e.tile_ = tile;
    return e;
  }
  static ExchangeLoweringError invalid_snapshot(std::string text) {
    ExchangeLoweringError e(Kind::InvalidSnapshot);
    e.text_ = std::move(text);
    return e;
  }
  static ExchangeLoweringError invariant(std::string text) {
    ExchangeLoweringError e(Kind::Invariant);
    e.text_ = std::move(text);
    return e;
  }

  Kind kind() const { return kind_; }
  // The wrapped error of the Exchange variant (meaningful only for that kind).
  const kelvo_exchange::ExchangeError& exchange() const { return exchange_; }
  const StorageError& storage() const { return storage_; }
  // The owned text of InvalidSnapshot and Invariant.
  const std::string& text() const { return text_; }
  std::uint16_t tile() const { return tile_; }
  // True for Exchange holding Schedule with exactly this reason.
  bool is_exchange_schedule(kelvo_exchange::ScheduleReason reason) const {
    return kind_ == Kind::Exchange && exchange_.is_schedule(reason);
  }

  std::string message() const;
  std::string debug() const;
  friend bool operator==(const ExchangeLoweringError&, const ExchangeLoweringError&) = default;

 private:
  explicit ExchangeLoweringError(Kind kind) : kind_(kind) {}

  Kind kind_;
  kelvo_exchange::ExchangeError exchange_ = kelvo_exchange::ExchangeError::host_packet();
  StorageError storage_ = StorageError::wrong_shard();
  std::uint16_t tile_ = 0;
  std::string text_;
};

}  // namespace kelvo_codegen::exchange
