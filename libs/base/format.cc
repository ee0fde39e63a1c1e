/*
 * Implements Sprintf and Errorf. Render scans the format once, turns each directive into a Spec,
 * takes arguments in order and sends each one through Format to a formatter for its kind. Bad
 * verbs and missing arguments become inline "%!" markers and never stop the scan. Pad applies the
 * width last, counting runes. Render reports every error argument given to %w: SprintfArgs ignores
 * them, while ErrorfArgs collects the non-empty ones and builds a plain, wrapping or aggregate
 * error depending on how many there are.
 */
#include "libs/base/format.h"

#include <string>

#include "libs/base/hex.h"
#include "libs/base/strconv.h"
#include "libs/base/utf8.h"

namespace base {
namespace {

// Width and precision of -1 mean "not given"; the verb defaults to 'v'.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
  char verb = 'v';
};

std::string Pad(std::string s, const Spec& spec, bool numeric) {
  // The width counts runes, not bytes, so a multi-byte character such as "µ" takes one column.
  const int len = static_cast<int>(RuneCount(s));
  if (spec.width <= len) return s;
  const size_t n = static_cast<size_t>(spec.width - len);
  if (spec.minus) return s + std::string(n, ' ');
  if (spec.zero && numeric) {
    // Zeros go after a leading sign or space. Example: "-42" at width 5 becomes "-0042".
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.insert(sign, std::string(n, '0'));
  }
  return std::string(n, ' ') + s;
}

std::string Bad(char verb, const std::string& type, const std::string& value) {
  return std::string("%!") + verb + "(" + type + "=" + value + ")";
}

std::string IntegerText(uint64_t magnitude, bool negative, const Spec& spec) {
  std::string digits;
  int radix = 10;
  bool upper = false;
  switch (spec.verb) {
    case 'x': radix = 16; break;
    case 'X': radix = 16, upper = true; break;
    case 'o': radix = 8; break;
    case 'b': radix = 2; break;
    default: break;
  }
  // Digits are produced least significant first. The do-while makes zero print as "0".
  do {
    digits.insert(digits.begin(),
                  HexDigit(static_cast<unsigned>(magnitude % static_cast<uint64_t>(radix)), upper));
    magnitude /= static_cast<uint64_t>(radix);
  } while (magnitude > 0);
  // Precision pads with zeros before any "0x" prefix or sign is added.
  if (spec.precision >= 0 && static_cast<int>(digits.size()) < spec.precision) {
    digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
  }
  if (spec.sharp) {
    if (radix == 16) digits.insert(0, upper ? "0X" : "0x");
    if (radix == 8 && digits[0] != '0') digits.insert(0, "0");
    if (radix == 2) digits.insert(0, "0b");
  }
  if (negative) return "-" + digits;
  if (spec.plus) return "+" + digits;
  if (spec.space) return " " + digits;
  return digits;
}

std::string Format(const FormatArg& arg, const Spec& spec);

std::string FormatText(const std::string& text, const Spec& spec) {
  std::string s = text;
  if (spec.precision >= 0 && spec.verb != 'x' && spec.verb != 'X') {
    size_t i = 0;
    // Precision counts runes, and DecodeRune's width steps over whole UTF-8 sequences, so the cut
    // never splits a character. For %x the whole text is used.
    for (int k = 0; k < spec.precision && i < s.size(); ++k) i += DecodeRune(s.substr(i)).width;
    s.resize(i);
  }
  switch (spec.verb) {
    case 'v':
      if (spec.sharp) return Pad(Quote(s), spec, false);
      return Pad(s, spec, false);
    case 's':
      return Pad(s, spec, false);
    case 'q':
      return Pad(spec.plus ? QuoteToASCII(s) : Quote(s), spec, false);
    case 'x':
    case 'X': {
      std::string hex;
      for (unsigned char c : s) AppendHex(hex, c, 2, spec.verb == 'X');
      return Pad(hex, spec, false);
    }
    default:
      return Bad(spec.verb, "string", s);
  }
}

std::string FormatInteger(const FormatArg& arg, const Spec& spec) {
  const bool is_signed = arg.kind() == FormatArg::Kind::kInt;
  const bool negative = is_signed && arg.int_value() < 0;
  // The unsigned negation handles INT64_MIN the same way FormatDuration does.
  const uint64_t magnitude = is_signed
                                 ? (negative ? 0 - static_cast<uint64_t>(arg.int_value())
                                             : static_cast<uint64_t>(arg.int_value()))
                                 : arg.uint_value();
  const std::string type = is_signed ? "int" : "uint";
  switch (spec.verb) {
    case 'v':
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b': {
      Spec s = spec;
      if (s.verb == 'v') s.verb = 'd';
      // Zero-padding is allowed only when no precision is given.
      return Pad(IntegerText(magnitude, negative, s), spec, spec.precision < 0);
    }
    case 'c': {
      std::string out;
      AppendRune(out, static_cast<char32_t>(magnitude));
      return Pad(out, spec, false);
    }
    case 'q': {
      std::string out;
      AppendRune(out, static_cast<char32_t>(magnitude));
      std::string quoted = Quote(out);
      // A single quote needs no escape inside double quotes but does inside a rune literal, so it
      // is handled separately.
      if (quoted == "\"'\"") return Pad("'\\''", spec, false);
      // Strips Quote's surrounding double quotes and wraps the same escapes in single quotes.
      return Pad("'" + quoted.substr(1, quoted.size() - 2) + "'", spec, false);
    }
    default:
      // An empty Spec renders the value in plain decimal inside the marker.
      return Bad(spec.verb, type, IntegerText(magnitude, negative, Spec{}));
  }
}

std::string FormatFloatArg(double v, const Spec& spec) {
  std::string s;
  switch (spec.verb) {
    case 'v':
    case 'g':
    case 'G':
      // Precision -1 asks FormatFloat for the shortest form. %f and %e default to six digits
      // instead.
      s = FormatFloat(v, spec.verb == 'G' ? 'G' : 'g', spec.precision);
      break;
    case 'f':
    case 'F':
      s = FormatFloat(v, 'f', spec.precision < 0 ? 6 : spec.precision);
      break;
    case 'e':
    case 'E':
      s = FormatFloat(v, spec.verb, spec.precision < 0 ? 6 : spec.precision);
      break;
    default:
      return Bad(spec.verb, "float64", FormatFloat(v, 'g', -1));
  }
  if (spec.plus && s[0] != '-' && s[0] != '+') s.insert(s.begin(), '+');
  // Passing numeric as true puts zero-padding after a "+" or "-".
  return Pad(s, spec, true);
}

std::string Format(const FormatArg& arg, const Spec& spec) {
  switch (arg.kind()) {
    case FormatArg::Kind::kText:
      return FormatText(arg.text(), spec);
    case FormatArg::Kind::kInt:
    case FormatArg::Kind::kUint:
      return FormatInteger(arg, spec);
    case FormatArg::Kind::kFloat:
      return FormatFloatArg(arg.float_value(), spec);
    case FormatArg::Kind::kBool:
      if (spec.verb == 'v' || spec.verb == 't') {
        return Pad(arg.bool_value() ? "true" : "false", spec, false);
      }
      return Bad(spec.verb, "bool", arg.bool_value() ? "true" : "false");
    case FormatArg::Kind::kError:
      if (!arg.error()) return Pad("<nil>", spec, false);
      // %w of an error prints like %v. Collecting the cause is handled in Render.
      if (spec.verb == 'w') {
        Spec s = spec;
        s.verb = 'v';
        return FormatText(arg.error().Message(), s);
      }
      return FormatText(arg.error().Message(), spec);
    case FormatArg::Kind::kNil:
      if (spec.verb == 'v') return Pad("<nil>", spec, false);
      return std::string("%!") + spec.verb + "(<nil>)";
    case FormatArg::Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < arg.list().size(); ++i) {
        if (i > 0) out += ' ';
        Spec element = spec;
        // Only the width is cleared for elements, so it pads the whole list. The verb and
        // precision still apply to each element, so %q of a list gives ["x" "y"].
        element.width = -1;
        out += Format(arg.list()[i], element);
      }
      out += ']';
      return Pad(out, spec, false);
    }
  }
  return {};
}

// Runs the format and reports each %w argument to on_wrap.
template <typename OnWrap>
std::string Render(std::string_view format, std::span<const FormatArg> args,
                   const OnWrap& on_wrap) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      // Text up to the next '%' is copied in one piece.
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    // A trailing lone '%' produces the marker and ends the scan.
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') {
        spec.minus = true;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == '#') {
        spec.sharp = true;
      } else if (f == ' ') {
        spec.space = true;
      } else if (f == '0') {
        spec.zero = true;
      } else {
        break;
      }
    }
    // The target is left unchanged when no digit follows, so an absent width stays -1.
    auto read_number = [&](int& target) {
      if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        target = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
          target = target * 10 + (format[i] - '0');
          ++i;
        }
      }
    };
    read_number(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A '.' with no digits after it means precision 0.
      spec.precision = 0;
      read_number(spec.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[i++];
    // %% takes no argument.
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + spec.verb + "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next++];
    // %T takes an argument but prints only its type name.
    if (spec.verb == 'T') {
      out += Pad(arg.type_name().empty() ? "?" : arg.type_name(), spec, false);
      continue;
    }
    if (spec.verb == 'w') {
      // A non-error passed to %w is printed inside a "%!w(...)" marker and never becomes a cause.
      if (arg.kind() == FormatArg::Kind::kError) {
        on_wrap(arg.error());
      } else {
        Spec s = spec;
        s.verb = 'v';
        out += "%!w(" + Format(arg, s) + ")";
        continue;
      }
    }
    out += Format(arg, spec);
  }
  return out;
}

// An aggregate with its own rendered text. Unlike JoinedError, its message does not join the
// members' texts.
class WrapErrors final : public ErrorObject {
 public:
  WrapErrors(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string Message() const override { return text_; }
  std::vector<Error> Members() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

}  // namespace

std::string SprintfArgs(std::string_view format, std::span<const FormatArg> args) {
  return Render(format, args, [](const Error&) {});
}

Error ErrorfArgs(std::string_view format, std::span<const FormatArg> args) {
  std::vector<Error> causes;
  std::string text = Render(format, args, [&causes](const Error& e) {
    // An empty error given to %w still prints "<nil>" but is not collected.
    if (e) causes.push_back(e);
  });
  // No causes gives a plain error, one gives a wrapping error with Unwrap, and more give
  // WrapErrors with Members.
  if (causes.empty()) return New(std::move(text));
  if (causes.size() == 1) return Wrap(std::move(text), std::move(causes[0]));
  return Make<WrapErrors>(std::move(text), std::move(causes));
}

}  // namespace base
