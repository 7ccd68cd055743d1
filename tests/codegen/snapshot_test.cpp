/*
 * Checks that decode_snapshot turns JSON text into an exchange-schedule snapshot, or into one
 * exact error message with a line and column, and that validate accepts or refuses a finished
 * snapshot. Both are driven by tables whose rows are run in a loop, with the row's label, text or
 * message added to the failure output. The two steps are tested apart: decoding rows are compared
 * with a snapshot built in code, and validation rows are built as structs without any parsing. The
 * wrapper text, the sample transfer and the expected snapshot describe the same values, so they
 * have to change together.
 */
#include <gtest/gtest.h>

#include <string>

#include "codegen/exchange/snapshot.hpp"
#include "codegen/exchange/snapshot_json.hpp"

namespace kelvo_codegen::exchange {
namespace {

// A snapshot with one phase around the given transfer text.
std::string with_transfer(const std::string& transfer) {
  // The text before the transfer is 78 characters long, so the transfer starts at column 79. The
  // expected columns of the rejection rows that use this wrapper rest on that, and any edit to the
  // prefix shifts them.
  return R"({"schema_version": 3, "tile_count": 16, "phases": [{"phase": 1, "transfers": [)" + transfer + "]}]}";
}

const std::string kTransfer =
    R"({"source": 2, "source_addresses": [0, 64], "destinations": [{"tile": 3, "address": 128}], "words": 4, "width": "Word32"})";

// Holds the values that the wrapper and kTransfer spell out: schema 3, 16 tiles, phase 1 and one
// transfer from tile 2. Only the width is a parameter, because it is the one value in which the
// accepted rows differ.
ExchangeScheduleSnapshot expected_snapshot(ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  ExchangeScheduleTransfer transfer{2, {0, 64}, {{3, 128}}, 4, width};
  return ExchangeScheduleSnapshot{3, 16, {ExchangeScheduleProblem{1, {transfer}}}};
}

TEST(SnapshotDecode, AcceptedForms) {
  struct Case {
    const char* what;
    std::string json;
    // Rows that leave the width out expect Word32; the two paired rows set it.
    ExchangeItemWidth width = ExchangeItemWidth::Word32;
  };
  // Each row writes the same snapshot in another form, so a single expected value serves them all.
  // Unknown keys may repeat, while a repeated known key is an error in the next test. The 30-digit
  // number sits under an unknown key and is accepted, so range checks apply only to fields that
  // are read.
  const Case cases[] = {
      {"object form", with_transfer(kTransfer)},
      {"array form at every level",
       R"([3, 16, [[1, [[2, [0, 64], [[3, 128]], 4, "Word32"]]]]])"},
      {"keys in any order",
       with_transfer(R"({"width": "Word32", "words": 4, "destinations": [{"address": 128, "tile": 3}],
                        "source_addresses": [0, 64], "source": 2})")},
      {"unknown keys skipped at every level, repeated ones too",
       R"({"comment": "x", "schema_version": 3, "comment": [1, {"a": null}], "tile_count": 16,
           "phases": [{"note": {"deep": [[[]]], "huge": 123456789012345678901234567890}, "phase": 1, "transfers": [{"source": 2, "extra": -1.5e3,
           "source_addresses": [0, 64], "destinations": [{"tile": 3, "address": 128, "x": true}], "words": 4,
           "width": "Word32"}]}]})"},
      {"escaped key", with_transfer(R"({"sourc\u0065": 2, "source_addresses": [0, 64],
           "destinations": [[3, 128]], "words": 4, "width": "Word32"})")},
      {"paired width as a string", with_transfer(R"([2, [0, 64], [[3, 128]], 4, "Paired64"])"),
       ExchangeItemWidth::Paired64},
      {"paired width as a variant object", with_transfer(R"([2, [0, 64], [[3, 128]], 4, {"Paired64": null}])"),
       ExchangeItemWidth::Paired64},
      {"ordinary width as a variant object", with_transfer(R"([2, [0, 64], [[3, 128]], 4, {"Word32": null}])")},
  };
  for (const auto& c : cases) {
    auto decoded = decode_snapshot(c.json);
    // A fatal check, because the comparisons below need a decoded value. What follows << is
    // evaluated only when the check fails, so error() is not read on a success.
    ASSERT_TRUE(decoded.has_value()) << c.what << ": " << decoded.error();
    auto expected = expected_snapshot(c.width);
    EXPECT_EQ(decoded->schema_version, expected.schema_version) << c.what;
    EXPECT_EQ(decoded->tile_count, expected.tile_count) << c.what;
    // Equality of the phases reaches down through transfers, addresses, destinations and width, so
    // nested values need no checks of their own.
    EXPECT_EQ(decoded->phases, expected.phases) << c.what;
  }
}

TEST(SnapshotDecode, RejectedWithProblemAndPosition) {
  struct Case {
    std::string json;
    std::string message;
  };
  // The position is that of the offending item: a missing field is reported at the opening of its
  // object, a repeated one at the second key. In the transfer with two sources the object opens at
  // column 79 and the second key follows 14 characters later, at 93. Integers are judged by their
  // spelling, so 16.0, 1e1 and -0 are refused although their values are whole, and 65536 is one
  // above the 16-bit maximum.
  const Case cases[] = {
      {R"({"schema_version": 3, "tile_count": 16})", "missing field `phases` at line 1 column 1"},
      {with_transfer(R"({"source": 2, "source_addresses": [], "destinations": [], "words": 4})"),
       "missing field `width` at line 1 column 79"},
      {with_transfer(R"({"source": 2, "source": 2})"), "duplicate field `source` at line 1 column 93"},
      {R"({"schema_version": 3,
  "tile_count": 16.0, "phases": []})",
       "invalid value for `tile_count`: 16.0 is not a non-negative integer at line 2 column 17"},
      {R"({"schema_version": 1e1, "tile_count": 1, "phases": []})",
       "invalid value for `schema_version`: 1e1 is not a non-negative integer at line 1 column 20"},
      {R"({"schema_version": -0, "tile_count": 1, "phases": []})",
       "invalid value for `schema_version`: -0 is not a non-negative integer at line 1 column 20"},
      {R"({"schema_version": 3, "tile_count": 65536, "phases": []})",
       "invalid value for `tile_count`: 65536 is out of range for an unsigned 16-bit integer at line 1 column 37"},
      {R"([3, 1, [[4294967296, []]]])",
       "invalid value for `phase`: 4294967296 is out of range for an unsigned 32-bit integer at line 1 column 10"},
      {R"([3, 1, [[99999999999999999999999, []]]])",
       "invalid value for `phase`: 99999999999999999999999 is out of range for an unsigned 32-bit integer at line 1 "
       "column 10"},
      {R"({"schema_version": "3", "tile_count": 1, "phases": []})",
       "invalid type for `schema_version`: expected an unsigned 32-bit integer, found a string at line 1 column 20"},
      {R"({"schema_version": 3, "tile_count": 1, "phases": {}})",
       "invalid type for `phases`: expected an array, found an object at line 1 column 50"},
      {with_transfer(R"([2, [0], [[3]], 4, "Word32"])"),
       "invalid length for ExchangeScheduleDestination: expected 2 elements, found 1 at line 1 column 89"},
      {with_transfer(R"([2, [0], [[3, 0, 0]], 4, "Word32"])"),
       "invalid length for ExchangeScheduleDestination: expected 2 elements, found 3 at line 1 column 89"},
      {with_transfer(R"([2, [0], [], 4, "Word32", 9])"),
       "invalid length for ExchangeScheduleTransfer: expected 5 elements, found 6 at line 1 column 79"},
      {with_transfer(R"([2, [0], [], 4, "Word64"])"),
       "unknown variant `Word64` for `width`, expected `Word32` or `Paired64` at line 1 column 95"},
      {with_transfer(R"([2, [0], [], 4, {"Paired64": 1}])"),
       "invalid type for variant `Paired64`: expected null, found a number at line 1 column 108"},
      {with_transfer(R"([2, [0], [], 4, {"Paired64": null, "Word32": null}])"),
       "invalid value for `width`: expected a single variant key at line 1 column 95"},
      {with_transfer(R"([2, [0], [], 4, 1])"),
       "invalid type for `width`: expected a variant name, found a number at line 1 column 95"},
      {"3", "invalid type for ExchangeScheduleSnapshot: expected an object or an array, found a number at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_snapshot(c.json);
    ASSERT_FALSE(decoded.has_value()) << c.json;
    // The whole message is compared, so a change of wording or of a column fails the row.
    EXPECT_EQ(decoded.error(), c.message) << c.json;
  }
}

// The whole text is checked, including values that the typed walk skips and what follows the document.
TEST(SnapshotDecode, MalformedTextAnywhereIsRejected) {
  // The opening brace is left out so that rows can put a junk member or a byte-order mark before
  // these fields. With the brace the document is 52 characters long, so after one space the
  // trailing text starts at column 54.
  const std::string valid_tail = R"("schema_version": 3, "tile_count": 1, "phases": []})";
  // Gives the brackets only: nested(2) is "[[]]", two levels with nothing inside.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string json;
    std::string message;
  };
  // In the nesting row the root object is level 1 and the first bracket, at column 10, is level 2.
  // The 1024th bracket opens level 1025 at column 10 + 1023 = 1033, which is the reported place.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {" \n ", "EOF while parsing a value at line 2 column 2"},
      {"\xEF\xBB\xBF{" + valid_tail, "byte-order mark is not allowed at line 1 column 1"},
      {"{\"junk\": \"\xff\", " + valid_tail, "invalid UTF-8 at line 1 column 11"},
      {"{\"junk\": [1,,2], " + valid_tail, "expected a value at line 1 column 13"},
      {"{\"junk\": \"a\tb\", " + valid_tail, "control character in a string at line 1 column 12"},
      {"{" + valid_tail + " x", "trailing characters after the JSON document at line 1 column 54"},
      {"{" + valid_tail + " {}", "trailing characters after the JSON document at line 1 column 54"},
      {"{\"junk\": " + nested(1024) + ", " + valid_tail, "nesting deeper than 1024 levels at line 1 column 1033"},
      {"{\"phases\": [", "EOF while parsing a value at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_snapshot(c.json);
    // Only the first 80 characters are printed, since the nesting row alone runs to more than
    // 2000.
    ASSERT_FALSE(decoded.has_value()) << c.json.substr(0, 80);
    EXPECT_EQ(decoded.error(), c.message) << c.json.substr(0, 80);
  }
  // 1024 levels in all (the snapshot object and 1023 inside it) are still accepted.
  EXPECT_TRUE(decode_snapshot("{\"junk\": " + nested(1023) + ", " + valid_tail).has_value());
}

// The root counts as one level; 1024 levels pass whatever the innermost container holds, 1025 fail.
// The deep value is skipped by the typed walk, once at the root and once inside a destination record
// (level 7: snapshot, phases, phase, transfers, transfer, destinations, destination).
TEST(SnapshotDecode, NestingLimitIs1024LevelsWhateverTheInnermostHolds) {
  struct Place {
    const char* what;
    std::string before;  // text up to the deep value
    std::string after;
    std::size_t levels;  // levels around the deep value
  };
  const Place places[] = {
      {"at the root", "{\"junk\": ", R"(, "schema_version": 3, "tile_count": 1, "phases": []})", 1},
      {"inside a destination record",
       R"({"schema_version": 3, "tile_count": 16, "phases": [{"phase": 1, "transfers": [{"source": 2, )"
       R"("source_addresses": [0], "destinations": [{"tile": 3, "address": 128, "junk": )",
       R"(}], "words": 4, "width": "Word32"}]}]})", 7},
  };
  struct Shape {
    const char* what;
    std::string open;  // one level's opening text; its first character opens the level
    std::string close;
    std::string innermost;  // what the innermost level holds
  };
  const Shape shapes[] = {
      {"empty arrays", "[", "]", ""},
      {"arrays around a number", "[", "]", "1"},
      {"arrays around an empty object", "[", "]", "{}"},
      {"empty objects", "{\"k\": ", "}", ""},
      {"objects around a string", "{\"k\": ", "}", "\"v\""},
  };
  for (const Place& place : places) {
    for (const Shape& shape : shapes) {
      // The same code builds the deepest text that passes and the shallowest that fails, so the
      // two differ by a single level.
      for (const std::size_t total : {std::size_t{1024}, std::size_t{1025}}) {
        // The innermost level of an object shape is `{}` or `{"k": value}`, of an array shape `[]` or `[value]`.
        const std::size_t deep = total - place.levels - (shape.innermost == "{}" ? 1 : 0);
        std::string value;
        // Adds all levels but the innermost, hence the start at 1. For empty arrays at the root
        // with 1024 levels in total, deep is 1023: 1022 openings come from here and the last
        // container from the branch below.
        for (std::size_t i = 1; i < deep; ++i) value += shape.open;
        // Measured in characters rather than levels, because one object level opens with six
        // characters and one array level with a single one.
        const std::size_t innermost_at = place.before.size() + value.size();
        if (shape.open == "[") {
          value += "[" + shape.innermost + "]";
        } else {
          // An empty innermost object has to be written as "{}"; joining the opening and closing
          // text would leave a key without a value, which is a syntax error and not a nesting
          // error.
          value += shape.innermost.empty() ? "{}" : shape.open + shape.innermost + shape.close;
        }
        for (std::size_t i = 1; i < deep; ++i) value += shape.close;
        auto decoded = decode_snapshot(place.before + value + place.after);
        const std::string label =
            std::string(place.what) + ", " + shape.what + ", " + std::to_string(total) + " levels";
        if (total == 1024) {
          EXPECT_TRUE(decoded.has_value()) << label << ": " << decoded.error();
          continue;
        }
        ASSERT_FALSE(decoded.has_value()) << label;
        // The opening of level 1025: the innermost container, or the empty object inside it.
        const std::size_t column = innermost_at + 1 + (shape.innermost == "{}" ? 1 : 0);
        // For empty arrays at the root, 9 characters of prefix and 1023 openings come first, so
        // level 1025 opens at column 1033.
        EXPECT_EQ(decoded.error(), "nesting deeper than 1024 levels at line 1 column " + std::to_string(column))
            << label;
      }
    }
  }
}

TEST(SnapshotValidate, FirstFailingCheckDecides) {
  auto problem = [](ExchangePhaseId phase) { return ExchangeScheduleProblem{phase, {}}; };
  struct Case {
    ExchangeScheduleSnapshot snapshot;
    std::string message;  // empty: valid
  };
  // The first row breaks both the version and the tile-count rule and must report the version,
  // which fixes the order of the checks. Tile counts 1 and 1472 are the accepted ends of the
  // range. Phases 5 and 4 show that ids need not ascend, and in 5, 6, 5, 6 the repeat met first,
  // 5, is the one named.
  const Case cases[] = {
      {{2, 0, {}}, "invalid exchange-schedule snapshot: unsupported schema version 2 (expected 3)"},
      {{3, 0, {}}, "invalid exchange-schedule snapshot: tile count 0 is outside the Q780 topology"},
      {{3, 1473, {}}, "invalid exchange-schedule snapshot: tile count 1473 is outside the Q780 topology"},
      {{3, 1, {}}, ""},
      {{3, 1472, {problem(5), problem(4)}}, ""},
      {{3, 16, {problem(5), problem(6), problem(5), problem(6)}}, "invalid exchange-schedule snapshot: duplicate phase 5"},
  };
  for (const auto& c : cases) {
    auto valid = c.snapshot.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(valid.has_value()) << valid.error().message();
    } else {
      ASSERT_FALSE(valid.has_value()) << c.message;
      // The kind is checked besides the text, so callers that branch on it are covered too.
      EXPECT_EQ(valid.error().kind(), ExchangeLoweringError::Kind::InvalidSnapshot);
      EXPECT_EQ(valid.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace kelvo_codegen::exchange
