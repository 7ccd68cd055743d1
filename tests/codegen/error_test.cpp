/*
 * Pins the exact user-facing and debug texts of the two error types of exchange lowering, and the
 * value semantics of the outer one. StorageError and the ExchangeError from the included library
 * stand on their own, and ExchangeLoweringError can wrap either. Two tests walk tables that pair
 * an error with its expected message() and debug() strings, so a reworded text has to be changed
 * here too. The remaining test reads back the kind and detail each factory stored, and compares
 * errors for equality.
 */
#include <gtest/gtest.h>

#include <string>

#include "codegen/exchange/error.hpp"

namespace kelvo_codegen::exchange {
namespace {

using kelvo_exchange::ExchangeError;

TEST(ExchangeLoweringError, DisplayAndDebugTexts) {
  // The table initialises `error` straight from an ExchangeError or a StorageError, so it compiles
  // only while both conversions to ExchangeLoweringError are implicit.
  struct Case {
    ExchangeLoweringError error;
    std::string message;
    std::string debug;
  };
  // message() shows detail text raw, while debug() quotes and escapes it: the text say "x" keeps
  // its plain quotes in the first and gains backslashes before them in the second.
  const Case cases[] = {
      // Wrapping variants show the wrapped error's own text, with nothing added.
      {ExchangeError::tile(1500), "logical tile 1500 is out of range", "Exchange(Tile(1500))"},
      {StorageError::overflow(), "tensor storage size overflowed", "Storage(Overflow)"},
      {ExchangeLoweringError::unplaced_shard(), "exchange refers to an unplaced shard", "UnplacedShard"},
      {ExchangeLoweringError::invalid_destination(), "exchange destination is not writable", "InvalidDestination"},
      {ExchangeLoweringError::unaligned_payload(), "exchange payload is not a nonempty whole number of words",
       "UnalignedPayload"},
      {ExchangeLoweringError::size_mismatch(), "exchange source and destination byte counts differ", "SizeMismatch"},
      {ExchangeLoweringError::overflow(), "exchange address arithmetic overflowed", "Overflow"},
      {ExchangeLoweringError::incompatible_repeat_rows(), "structured-repeat exchange rows have incompatible shapes",
       "IncompatibleRepeatRows"},
      {ExchangeLoweringError::diagnostic_tile(7), "exchange diagnostic refers to missing tile 7", "DiagnosticTile(7)"},
      {ExchangeLoweringError::invalid_snapshot("duplicate phase 5"),
       "invalid exchange-schedule snapshot: duplicate phase 5", "InvalidSnapshot(\"duplicate phase 5\")"},
      {ExchangeLoweringError::invariant("say \"x\""), "exchange-schedule invariant failed: say \"x\"",
       "Invariant(\"say \\\"x\\\"\")"},
  };
  // EXPECT rather than ASSERT lets one run report every text that differs.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ExchangeLoweringError, HoldsWhatItsKindSays) {
  const ExchangeLoweringError wrapped = ExchangeError::tile(1500);
  EXPECT_EQ(wrapped.kind(), ExchangeLoweringError::Kind::Exchange);
  EXPECT_EQ(wrapped.exchange(), ExchangeError::tile(1500));
  const ExchangeLoweringError storage = StorageError::matrix_rank();
  EXPECT_EQ(storage.storage(), StorageError::matrix_rank());
  EXPECT_EQ(ExchangeLoweringError::diagnostic_tile(7).tile(), 7u);
  EXPECT_EQ(ExchangeLoweringError::invariant("x").text(), "x");
  EXPECT_EQ(ExchangeLoweringError::invalid_snapshot("y").text(), "y");

  // Equal exactly when kind and detail are.
  EXPECT_EQ(ExchangeLoweringError::diagnostic_tile(7), ExchangeLoweringError::diagnostic_tile(7));
  EXPECT_NE(ExchangeLoweringError::diagnostic_tile(7), ExchangeLoweringError::diagnostic_tile(8));
  // The same text "x" under two kinds must differ, so comparing the detail alone is not enough.
  EXPECT_NE(ExchangeLoweringError::invariant("x"), ExchangeLoweringError::invalid_snapshot("x"));
  // The explicit wrapping matters: two bare ExchangeError values would exercise their own
  // comparison instead of the wrapper's.
  EXPECT_NE(ExchangeLoweringError(ExchangeError::tile(1)), ExchangeLoweringError(ExchangeError::tile(2)));
  EXPECT_EQ(ExchangeLoweringError::overflow(), ExchangeLoweringError::overflow());
  EXPECT_NE(ExchangeLoweringError::overflow(), ExchangeLoweringError::size_mismatch());
}

TEST(StorageError, DisplayAndDebugTexts) {
  struct Case {
    StorageError error;
    std::string message;
    std::string debug;
  };
  // Variants with a detail put it into both texts. For the block-major case, {TransposedMatrix, 4,
  // 16} prints as row_block 4 and column_block 16, in that order, so swapped fields would fail
  // here.
  const Case cases[] = {
      {StorageError::wrong_shard(), "view does not refer to the supplied shard", "WrongShard"},
      {StorageError::invalid_view(), "view extents are not a valid subset of the shard", "InvalidView"},
      {StorageError::matrix_rank(), "matrix storage requires a tensor of rank at least two", "MatrixRank"},
      {StorageError::amp_block(AmpOperandRole::TransposedRight),
       "AMP TransposedRight storage dimensions are incompatible with its block shape",
       "AmpBlock { role: TransposedRight }"},
      {StorageError::block_major_block({BlockMajorOrder::Kind::TransposedMatrix, 4, 16}),
       "block-major TransposedMatrix { row_block: 4, column_block: 16 } storage dimensions are incompatible with "
       "its block shape",
       "BlockMajorBlock { order: TransposedMatrix { row_block: 4, column_block: 16 } }"},
      {StorageError::overflow(), "tensor storage size overflowed", "Overflow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace kelvo_codegen::exchange
