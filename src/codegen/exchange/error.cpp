/*
 * Turns the two error classes into text in two styles: message() gives a sentence for a reader,
 * while debug() gives the bare kind name with any held detail in brackets or braces. Each method
 * switches on the stored kind and reads only the detail that belongs to it. A lowering error that
 * wraps another error passes the call on, so the wrapped text is built by the inner class. The
 * local helpers spell out the structured details and escape free text.
 */
#include "codegen/exchange/error.hpp"

#include <fmt/format.h>

namespace kelvo_codegen::exchange {
namespace {

// The names match the enumerators exactly and appear in both message() and debug() of a storage
// error, so changing one alters both texts. The switch has no default; the empty string is reached
// only by a value outside the enumerators.
const char* role_name(AmpOperandRole role) {
  switch (role) {
    case AmpOperandRole::Left:
      return "Left";
    case AmpOperandRole::TransposedLeft:
      return "TransposedLeft";
    case AmpOperandRole::TransposedRight:
      return "TransposedRight";
    case AmpOperandRole::Output:
      return "Output";
    case AmpOperandRole::TransposedOutput:
      return "TransposedOutput";
  }
  return "";
}

// Doubled braces are how fmt prints a literal brace: a Matrix order with blocks 4 and 8 gives
// Matrix { row_block: 4, column_block: 8 }.
std::string order_debug(const BlockMajorOrder& order) {
  return fmt::format("{} {{ row_block: {}, column_block: {} }}",
                     order.kind == BlockMajorOrder::Kind::Matrix ? "Matrix" : "TransposedMatrix", order.row_block,
                     order.column_block);
}

// Escapes only the double quote and the backslash, so the closing quote stays unambiguous: a"b
// becomes "a\"b". Other characters, line breaks included, pass through as they are.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

// The role and the order hold plain defaults for the kinds that do not set them, so they are read
// only under AmpBlock and BlockMajorBlock.
std::string StorageError::message() const {
  switch (kind_) {
    case Kind::WrongShard:
      return "view does not refer to the supplied shard";
    case Kind::InvalidView:
      return "view extents are not a valid subset of the shard";
    case Kind::MatrixRank:
      return "matrix storage requires a tensor of rank at least two";
    case Kind::AmpBlock:
      return fmt::format("AMP {} storage dimensions are incompatible with its block shape", role_name(role_));
    case Kind::BlockMajorBlock:
      return fmt::format("block-major {} storage dimensions are incompatible with its block shape",
                         order_debug(order_));
    case Kind::Overflow:
      return "tensor storage size overflowed";
  }
  return {};
}

std::string StorageError::debug() const {
  switch (kind_) {
    case Kind::WrongShard:
      return "WrongShard";
    case Kind::InvalidView:
      return "InvalidView";
    case Kind::MatrixRank:
      return "MatrixRank";
    case Kind::AmpBlock:
      return fmt::format("AmpBlock {{ role: {} }}", role_name(role_));
    case Kind::BlockMajorBlock:
      return fmt::format("BlockMajorBlock {{ order: {} }}", order_debug(order_));
    case Kind::Overflow:
      return "Overflow";
  }
  return {};
}

// Wrapped errors get no prefix here, so a storage overflow reads "tensor storage size overflowed",
// while this class's own Overflow speaks of address arithmetic.
std::string ExchangeLoweringError::message() const {
  switch (kind_) {
    case Kind::Exchange:
      return exchange().message();
    case Kind::Storage:
      return storage().message();
    case Kind::UnplacedShard:
      return "exchange refers to an unplaced shard";
    case Kind::InvalidDestination:
      return "exchange destination is not writable";
    case Kind::UnalignedPayload:
      return "exchange payload is not a nonempty whole number of words";
    case Kind::SizeMismatch:
      return "exchange source and destination byte counts differ";
    case Kind::Overflow:
      return "exchange address arithmetic overflowed";
    case Kind::IncompatibleRepeatRows:
      return "structured-repeat exchange rows have incompatible shapes";
    case Kind::DiagnosticTile:
      return fmt::format("exchange diagnostic refers to missing tile {}", tile());
    case Kind::InvalidSnapshot:
      return fmt::format("invalid exchange-schedule snapshot: {}", text());
    case Kind::Invariant:
      return fmt::format("exchange-schedule invariant failed: {}", text());
  }
  return {};
}

// Unlike message(), this keeps the wrapping visible: a wrapped storage overflow gives
// Storage(Overflow), this class's own gives Overflow. The accessors assert on the held type, so
// each may be called only under its matching kind.
std::string ExchangeLoweringError::debug() const {
  switch (kind_) {
    case Kind::Exchange:
      return fmt::format("Exchange({})", exchange().debug());
    case Kind::Storage:
      return fmt::format("Storage({})", storage().debug());
    case Kind::UnplacedShard:
      return "UnplacedShard";
    case Kind::InvalidDestination:
      return "InvalidDestination";
    case Kind::UnalignedPayload:
      return "UnalignedPayload";
    case Kind::SizeMismatch:
      return "SizeMismatch";
    case Kind::Overflow:
      return "Overflow";
    case Kind::IncompatibleRepeatRows:
      return "IncompatibleRepeatRows";
    case Kind::DiagnosticTile:
      return fmt::format("DiagnosticTile({})", tile());
    case Kind::InvalidSnapshot:
      return fmt::format("InvalidSnapshot({})", quoted(text()));
    case Kind::Invariant:
      return fmt::format("Invariant({})", quoted(text()));
  }
  return {};
}

}  // namespace kelvo_codegen::exchange
