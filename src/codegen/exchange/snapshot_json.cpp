/*
 * Turns the JSON text of a snapshot file into an ExchangeScheduleSnapshot, or into an error
 * message that says where the text went wrong. decode_snapshot copies the text into a padded
 * buffer; decode_padded turns away a byte-order mark and blank text, validates the rest and then
 * lets Walker fill the records. Walker's methods nest as the data does: snapshot calls problem,
 * problem calls transfer, transfer calls destination and width, and they lean on the generic
 * record, sequence and integer. The order matters, since Walker takes the syntax as already
 * checked and reports only types, ranges, keys and lengths.
 */
#include "codegen/exchange/snapshot_json.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <array>
#include <cctype>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "common/utf8.hpp"

// Decoding runs in two passes over the same padded buffer. The DOM parser validates the whole
// document first (UTF-8, structure, nesting depth, trailing content), because the on-demand parser
// only looks at the values it is asked for and accepts duplicate keys. The typed walk that follows
// uses the on-demand parser, whose values point into the buffer, so every type or range error can
// name its line and column. When the DOM parser rejects the text, a small syntax scanner finds where.

namespace kelvo_codegen::exchange {
namespace {

namespace od = simdjson::ondemand;

std::string located(std::string_view text, std::size_t offset, std::string_view problem) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("{} at line {} column {}", problem, line, offset - line_start + 1);
}

// Finds the first fault of a text that the DOM parser rejected: where it is and what it is.
class SyntaxScanner {
 public:
  explicit SyntaxScanner(std::string_view text) : s_(text) {}

  // Checks the encoding of the whole text before any syntax, so a bad byte near the end is
  // reported ahead of an earlier missing comma. string() needs this pass: it steps by the sequence
  // length, which is 0 for a malformed sequence and would keep it from advancing. Returns nothing
  // when the text follows the grammar and the depth limit, which tells the caller that the DOM
  // parser had another reason to refuse it.
  std::optional<std::pair<std::size_t, std::string>> first_fault() {
    for (std::size_t i = 0; i < s_.size();) {
      std::size_t n = kelvo_common::utf8_sequence_length(s_.substr(i));
      if (n == 0) return std::pair{i, std::string("invalid UTF-8")};
      i += n;
    }
    skip_ws();
    if (!value(0)) return std::pair{i_, problem_};
    skip_ws();
    if (i_ < s_.size()) return std::pair{i_, std::string("trailing characters after the JSON document")};
    return std::nullopt;
  }

 private:
  // Leaves i_ where it is, because first_fault reports that index as the position of the fault. A
  // caller must therefore not move i_ between detecting a problem and calling this.
  bool fail(std::string problem) {
    problem_ = std::move(problem);
    return false;
  }
  bool at_end() const { return i_ >= s_.size(); }
  void skip_ws() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool digits() {
    if (at_end() || s_[i_] < '0' || s_[i_] > '9') return fail("invalid number");
    while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return true;
  }

  // Expects i_ on the first character of the value, with whitespace already skipped, and leaves it
  // just past the value on success. `depth` is the number of containers around the value.
  bool value(std::size_t depth) {
    if (at_end()) return fail("EOF while parsing a value");
    char c = s_[i_];
    if (c == '{' || c == '[') {
      // The limit is tested before descending, which also bounds the recursion of this scanner.
      // With a limit of 1024, a scalar inside 1024 containers passes and a 1025th container fails
      // at its opening bracket.
      if (depth + 1 > kSnapshotMaxDepth) return fail(fmt::format("nesting deeper than {} levels", kSnapshotMaxDepth));
      return c == '{' ? object(depth + 1) : array(depth + 1);
    }
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    for (std::string_view literal : {"true", "false", "null"}) {
      // Only the prefix is compared. For "truex" the literal is accepted and the caller then meets
      // the "x", as trailing characters or as a missing separator.
      if (s_.substr(i_).starts_with(literal)) {
        i_ += literal.size();
        return true;
      }
    }
    return fail("expected a value");
  }

  bool object(std::size_t depth) {
    ++i_;
    skip_ws();
    // An empty object is accepted only here. After a comma the loop insists on a key, so {"a":1,}
    // fails at the closing brace with "expected a key string".
    if (!at_end() && s_[i_] == '}') return ++i_, true;
    while (true) {
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (s_[i_] != '"') return fail("expected a key string");
      if (!string()) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (s_[i_] != ':') return fail("expected `:` after an object key");
      ++i_;
      skip_ws();
      if (!value(depth)) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an object");
      if (s_[i_] == '}') return ++i_, true;
      if (s_[i_] != ',') return fail("expected `,` or `}` in an object");
      ++i_;
    }
  }

  // Same shape as object(): the empty array is handled before the loop, so in [1,] the "]" after
  // the comma reaches value() and fails with "expected a value".
  bool array(std::size_t depth) {
    ++i_;
    skip_ws();
    if (!at_end() && s_[i_] == ']') return ++i_, true;
    while (true) {
      skip_ws();
      if (!value(depth)) return false;
      skip_ws();
      if (at_end()) return fail("EOF while parsing an array");
      if (s_[i_] == ']') return ++i_, true;
      if (s_[i_] != ',') return fail("expected `,` or `]` in an array");
      ++i_;
    }
  }

  // Expects i_ on the opening quote and leaves it after the closing one. Used for keys as well as
  // values; the contents are checked but not decoded.
  bool string() {
    ++i_;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      // Raw control characters, a line break among them, have to be escaped inside a JSON string.
      if (c < 0x20) return fail("control character in a string");
      if (c == '\\') {
        ++i_;
        if (at_end()) return fail("EOF while parsing a string");
        char e = s_[i_];
        if (e == 'u') {
          // i_ stays on the "u" while the four hex digits are looked up ahead of it, so a bad
          // escape is reported at the "u", not at the offending digit. Success then skips five
          // characters: the "u" and its digits.
          for (int k = 1; k <= 4; ++k) {
            if (i_ + k >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_ + k]))) {
              return fail("invalid unicode escape");
            }
          }
          i_ += 5;
        } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
          ++i_;
        } else {
          return fail("invalid escape");
        }
        continue;
      }
      i_ += kelvo_common::utf8_sequence_length(s_.substr(i_));  // already checked to be well-formed
    }
  }

  // Follows the JSON number grammar and stops at the first character that cannot continue the
  // number; whether that character may stand there is left to the caller.
  bool number() {
    if (s_[i_] == '-') ++i_;
    if (!at_end() && s_[i_] == '0') {
      ++i_;
      // A leading zero must be the whole integer part: "0" and "0.5" pass, while "01" fails at its
      // second character.
      if (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') return fail("invalid number: leading zero");
    } else if (!digits()) {
      return false;
    }
    if (!at_end() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (!at_end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (!at_end() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      // At least one digit has to follow the point and the exponent mark, so "1." and "1e+" are
      // refused.
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string problem_;
};

const char* type_name(od::json_type type) {
  switch (type) {
    case od::json_type::array:
      return "an array";
    case od::json_type::object:
      return "an object";
    case od::json_type::number:
      return "a number";
    case od::json_type::string:
      return "a string";
    case od::json_type::boolean:
      return "a boolean";
    case od::json_type::null:
      return "null";
  }
  // Reached only for a type outside the cases above; the switch has no default branch.
  return "an unknown value";
}

template <typename T>
constexpr const char* integer_name() {
  // Every type other than uint16_t is described as 32 bits wide, so integer() needs a new branch
  // here before it is used with another width.
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    return "an unsigned 16-bit integer";
  } else {
    return "an unsigned 32-bit integer";
  }
}

// The typed walk over a document that the DOM parser has already accepted. Each step returns false
// after recording the first error; the caller stops there.
class Walker {
 public:
  // Keeps a view, not a copy. It has to cover the same buffer the on-demand values point into,
  // because positions are computed by subtracting pointers.
  explicit Walker(std::string_view buffer) : buffer_(buffer) {}

  const std::string& error() const { return error_; }

  // Returns false in every case so that callers can write `return fail(...)`. A second call would
  // overwrite the message, so the first error survives only because each caller stops at once.
  bool fail(const char* where, std::string_view problem) {
    error_ = located(buffer_, static_cast<std::size_t>(where - buffer_.data()), problem);
    return false;
  }

  // Where a value starts in the buffer.
  const char* where(od::value& v) {
    std::string_view token = v.raw_json_token();
    // The token begins at the value's first character, for a string its opening quote. A token
    // without data falls back to the start of the buffer, so that the subtraction in fail() stays
    // within it.
    return token.data() != nullptr ? token.data() : buffer_.data();
  }

  // Looks at the type without consuming the value, so the caller can still read it afterwards.
  // `type` may be used only when this returns true.
  bool type_of(od::value& v, od::json_type& type) {
    if (v.type().get(type)) return fail(where(v), "malformed value");
    return true;
  }

  // Reads the digits straight from the buffer instead of asking simdjson for a number. That way an
  // integer too large even for 64 bits still gets the ordinary out-of-range message with its full
  // text. The value itself stays unread, and the on-demand iterator steps over it when the
  // surrounding loop advances.
  template <typename T>
  bool integer(od::value& v, std::string_view name, T& out) {
    const char* at = where(v);
    od::json_type type;
    if (!type_of(v, type)) return false;
    if (type != od::json_type::number) {
      return fail(at, fmt::format("invalid type for `{}`: expected {}, found {}", name, integer_name<T>(),
                                  type_name(type)));
    }
    // The view first runs to the end of the buffer and is then cut at the first character that
    // cannot belong to a number, such as a comma, a bracket or a space.
    std::string_view token(at, static_cast<std::size_t>(buffer_.data() + buffer_.size() - at));
    token = token.substr(0, token.find_first_not_of("-+.eE0123456789"));
    // The spelling decides, not the numeric value: -0, 1.0 and 1e3 are all refused. A "+" needs no
    // test of its own, as valid JSON allows it only after an "e".
    if (token.find_first_of("-.eE") != std::string_view::npos) {
      return fail(at, fmt::format("invalid value for `{}`: {} is not a non-negative integer", name, token));
    }
    std::uint64_t value = 0;
    for (char c : token) {
      auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so the sum never exceeds T. For 16 bits and "65535", the last
      // step compares 6553 with (65535 - 5) / 10 = 6553 and passes; for "65536" it compares 6553
      // with (65535 - 6) / 10 = 6552 and fails.
      if (value > (std::numeric_limits<T>::max() - digit) / 10) {
        return fail(at, fmt::format("invalid value for `{}`: {} is out of range for {}", name, token,
                                    integer_name<T>()));
      }
      value = value * 10 + digit;
    }
    out = static_cast<T>(value);
    return true;
  }

  // A record written as an object with the listed keys (any order, other keys skipped) or as an
  // array of exactly N elements in declaration order. `field(i, value)` decodes the i-th field.
  template <std::size_t N, typename Field>
  bool record(od::value& v, std::string_view record_name, const std::array<std::string_view, N>& keys,
              Field&& field) {
    const char* at = where(v);
    od::json_type type;
    if (!type_of(v, type)) return false;
    if (type == od::json_type::object) {
      od::object object;
      if (v.get_object().get(object)) return fail(at, "malformed object");
      // Tracks which listed keys have appeared. It serves both checks below: a key seen twice and
      // a key never seen.
      std::array<bool, N> seen{};
      for (auto member : object) {
        od::field entry;
        if (std::move(member).get(entry)) return fail(at, "malformed object");
        // Unescaping consumes the key, so its position is taken first.
        const char* key_at = entry.key().raw() - 1;
        std::string_view key;
        if (entry.unescaped_key().get(key)) return fail(at, "malformed object key");
        std::size_t index = 0;
        while (index < N && keys[index] != key) ++index;
        if (index == N) continue;  // unknown keys are skipped whatever their value
        if (seen[index]) return fail(key_at, fmt::format("duplicate field `{}`", key));
        seen[index] = true;
        od::value member_value = entry.value();
        if (!field(index, member_value)) return false;
      }
      // Reports the first missing key in the order of `keys`, at the start of the object, as an
      // absent key has no position of its own.
      for (std::size_t i = 0; i < N; ++i) {
        if (!seen[i]) return fail(at, fmt::format("missing field `{}`", keys[i]));
      }
      return true;
    }
    if (type == od::json_type::array) {
      od::array array;
      if (v.get_array().get(array)) return fail(at, "malformed array");
      std::size_t count = 0;
      for (auto element : array) {
        od::value element_value;
        if (std::move(element).get(element_value)) return fail(at, "malformed array");
        // Surplus elements are counted but not decoded, so the length error can give the true
        // number: [1,2,3] for a two-field record reports "expected 2 elements, found 3". A bad
        // element among the first N is reported before any length error.
        if (count < N && !field(count, element_value)) return false;
        ++count;
      }
      if (count != N) {
        return fail(at, fmt::format("invalid length for {}: expected {} elements, found {}", record_name, N, count));
      }
      return true;
    }
    return fail(at, fmt::format("invalid type for {}: expected an object or an array, found {}", record_name,
                                type_name(type)));
  }

  // Passes each element in order to `element` and stops at the first one that returns false. An
  // empty array is valid and makes no calls.
  template <typename Element>
  bool sequence(od::value& v, std::string_view name, Element&& element) {
    const char* at = where(v);
    od::json_type type;
    if (!type_of(v, type)) return false;
    if (type != od::json_type::array) {
      return fail(at, fmt::format("invalid type for `{}`: expected an array, found {}", name, type_name(type)));
    }
    od::array array;
    if (v.get_array().get(array)) return fail(at, "malformed array");
    for (auto item : array) {
      od::value item_value;
      if (std::move(item).get(item_value)) return fail(at, "malformed array");
      if (!element(item_value)) return false;
    }
    return true;
  }

  // Matches the exact, case-sensitive spelling. `at` is supplied by the caller because the name
  // may come from a string value or from an object key, and by now either has been consumed.
  bool variant_name(const char* at, std::string_view name, ExchangeItemWidth& out) {
    if (name == "Word32") {
      out = ExchangeItemWidth::Word32;
    } else if (name == "Paired64") {
      out = ExchangeItemWidth::Paired64;
    } else {
      return fail(at, fmt::format("unknown variant `{}` for `width`, expected `Word32` or `Paired64`", name));
    }
    return true;
  }

  // "Word32", "Paired64", or the object form with the variant as its only key and null as its value.
  bool width(od::value& v, ExchangeItemWidth& out) {
    const char* at = where(v);
    od::json_type type;
    if (!type_of(v, type)) return false;
    if (type == od::json_type::string) {
      std::string_view name;
      if (v.get_string().get(name)) return fail(at, "malformed string");
      return variant_name(at, name, out);
    }
    if (type == od::json_type::object) {
      od::object object;
      if (v.get_object().get(object)) return fail(at, "malformed object");
      std::size_t count = 0;
      for (auto member : object) {
        od::field entry;
        if (std::move(member).get(entry)) return fail(at, "malformed object");
        // A second member fails as soon as it is reached, whatever its key, and the error points
        // at the object. The first member has been fully checked by then.
        if (++count > 1) return fail(at, "invalid value for `width`: expected a single variant key");
        const char* key_at = entry.key().raw() - 1;  // before unescaping consumes the key
        std::string_view key;
        if (entry.unescaped_key().get(key)) return fail(at, "malformed object key");
        if (!variant_name(key_at, key, out)) return false;
        od::value payload = entry.value();
        od::json_type payload_type;
        if (!type_of(payload, payload_type)) return false;
        if (payload_type != od::json_type::null) {
          return fail(where(payload), fmt::format("invalid type for variant `{}`: expected null, found {}", key,
                                                  type_name(payload_type)));
        }
      }
      // An empty object never enters the loop, so without this check it would succeed and leave
      // `out` unset.
      if (count == 0) return fail(at, "invalid value for `width`: expected a single variant key");
      return true;
    }
    return fail(at, fmt::format("invalid type for `width`: expected a variant name, found {}", type_name(type)));
  }

  bool destination(od::value& v, ExchangeScheduleDestination& out) {
    // The order of the keys is part of the format. It fixes the index handed to the lambda, and it
    // is also the element order of the array form, so [3,64] means tile 3 and address 64.
    static constexpr std::array<std::string_view, 2> kKeys{"tile", "address"};
    return record(v, "ExchangeScheduleDestination", kKeys, [&](std::size_t i, od::value& f) {
      return i == 0 ? integer(f, "tile", out.tile) : integer(f, "address", out.address);
    });
  }

  bool transfer(od::value& v, ExchangeScheduleTransfer& out) {
    static constexpr std::array<std::string_view, 5> kKeys{"source", "source_addresses", "destinations", "words",
                                                           "width"};
    // The case numbers are positions in kKeys and must change together with it. The default branch
    // stands for index 4, since record() passes no index beyond the last key.
    return record(v, "ExchangeScheduleTransfer", kKeys, [&](std::size_t i, od::value& f) {
      switch (i) {
        case 0:
          return integer(f, "source", out.source);
        case 1:
          out.source_addresses.clear();
          return sequence(f, "source_addresses", [&](od::value& e) {
            std::uint32_t address = 0;
            if (!integer(e, "source_addresses", address)) return false;
            out.source_addresses.push_back(address);
            return true;
          });
        case 2:
          out.destinations.clear();
          return sequence(f, "destinations", [&](od::value& e) {
            // The new element is decoded in place. The reference from emplace_back stays valid
            // because nothing is appended to this vector until the element is finished; elements
            // already added when an error occurs are dropped with the whole snapshot.
            return destination(e, out.destinations.emplace_back());
          });
        case 3:
          return integer(f, "words", out.words);
        default:
          return width(f, out.width);
      }
    });
  }

  bool problem(od::value& v, ExchangeScheduleProblem& out) {
    static constexpr std::array<std::string_view, 2> kKeys{"phase", "transfers"};
    return record(v, "ExchangeScheduleProblem", kKeys, [&](std::size_t i, od::value& f) {
      if (i == 0) return integer(f, "phase", out.phase);
      out.transfers.clear();
      return sequence(f, "transfers", [&](od::value& e) { return transfer(e, out.transfers.emplace_back()); });
    });
  }

  // The root record. schema_version is range-checked and stored like the other integers; no
  // particular version is demanded here.
  bool snapshot(od::value& v, ExchangeScheduleSnapshot& out) {
    static constexpr std::array<std::string_view, 3> kKeys{"schema_version", "tile_count", "phases"};
    return record(v, "ExchangeScheduleSnapshot", kKeys, [&](std::size_t i, od::value& f) {
      switch (i) {
        case 0:
          return integer(f, "schema_version", out.schema_version);
        case 1:
          return integer(f, "tile_count", out.tile_count);
        default:
          out.phases.clear();
          return sequence(f, "phases", [&](od::value& e) { return problem(e, out.phases.emplace_back()); });
      }
    });
  }

 private:
  std::string_view buffer_;
  std::string error_;
};

// `padded` has to outlive the whole call, since the text view, the parsers and the walker all
// refer to its bytes.
std::expected<ExchangeScheduleSnapshot, std::string> decode_padded(const simdjson::padded_string& padded) {
  std::string_view text(padded.data(), padded.size());
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(located(text, 0, "byte-order mark is not allowed"));
  // Finds the first character that is not whitespace, where errors about the document as a whole
  // are placed. Empty or blank text ends here with a position at its end, so the code below can
  // count on at least one character.
  auto first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos) {
    return std::unexpected(located(text, text.size(), "EOF while parsing a value"));
  }

  {
    // The validating parser's tape takes several bytes per input byte; it is released before the
    // typed walk allocates its own index, so a huge file needs the memory of one pass at a time.
    simdjson::dom::parser validator;
    // The depth given here is the limit that parse() enforces, so allocation comes first.
    if (validator.allocate(text.size(), kSnapshotMaxDepth) != simdjson::SUCCESS) {
      return std::unexpected(located(text, 0, "input is too large to decode"));
    }
    // The parser's error code carries no position, so the scanner goes over the text again to find
    // one. Its verdict comes first; the code is consulted only when the scanner finds nothing
    // wrong.
    if (auto error = validator.parse(padded).error(); error != simdjson::SUCCESS) {
      if (auto fault = SyntaxScanner(text).first_fault()) {
        return std::unexpected(located(text, fault->first, fault->second));
      }
      // The DOM parser counts a value inside the deepest container as one more level, so it refuses a
      // document at the limit whose innermost container is not empty. The scanner has just found the
      // nesting within the limit; the parser checks the rest with one level more.
      if (error == simdjson::DEPTH_ERROR) {
        if (validator.allocate(text.size(), kSnapshotMaxDepth + 1) != simdjson::SUCCESS) {
          return std::unexpected(located(text, 0, "input is too large to decode"));
        }
        // Replaces the depth error with the outcome of the second run, which the next test judges
        // like any other.
        error = validator.parse(padded).error();
      }
      // Well-formed text that the DOM parser still refuses holds an integer beyond 64 bits; the typed
      // walk reports it as out of range where a field reads it and skips it elsewhere.
      if (error != simdjson::SUCCESS && error != simdjson::NUMBER_ERROR) {
        // No position is known at this point, so the parser's own message is placed at the start
        // of the text.
        return std::unexpected(located(text, 0, simdjson::error_message(error)));
      }
    }
  }

  // The argument caps the document size this parser accepts. Parser and document must both stay
  // alive during the walk, because the values read through them.
  od::parser parser(std::max<std::size_t>(text.size(), 1));
  od::document document;
  if (auto error = parser.iterate(padded).get(document); error != simdjson::SUCCESS) {
    return std::unexpected(located(text, first, simdjson::error_message(error)));
  }
  Walker walker(text);
  od::json_type type;
  if (document.type().get(type) != simdjson::SUCCESS) return std::unexpected(located(text, first, "malformed document"));
  // simdjson does not hand out a scalar root as a value, so this test has to precede get_value().
  // A file holding just 42 thus gets a type error that names "a number" instead of "malformed
  // document".
  if (type != od::json_type::object && type != od::json_type::array) {
    return std::unexpected(located(
        text, first,
        fmt::format("invalid type for ExchangeScheduleSnapshot: expected an object or an array, found {}",
                    type_name(type))));
  }
  od::value root;
  if (document.get_value().get(root) != simdjson::SUCCESS) {
    return std::unexpected(located(text, first, "malformed document"));
  }
  // Filled in place as the walk proceeds; after an error the partly filled record is discarded and
  // only the message is returned.
  ExchangeScheduleSnapshot snapshot;
  if (!walker.snapshot(root, snapshot)) return std::unexpected(walker.error());
  return snapshot;
}

}  // namespace

// The copy supplies the spare bytes that simdjson needs to read beyond the end of its input, so
// callers may pass any view. The catch covers allocations that throw, such as growing the record
// vectors, and turns them into an ordinary error result.
std::expected<ExchangeScheduleSnapshot, std::string> decode_snapshot(std::string_view text) {
  try {
    simdjson::padded_string padded(text);
    return decode_padded(padded);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("snapshot is too large to decode in memory"));
  }
}

}  // namespace kelvo_codegen::exchange
