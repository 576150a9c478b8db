#include "tools/table_export/value_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pdx/format/value.h"

namespace table_export {

namespace {

// At most three bytes for each unit (a pair of units gives four). `low` gets a bit for each
// character below 64.
char* EncodeUtf8(std::u16string_view text, char* p, std::uint64_t& low) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c < 0x80) {
      low |= c < 64 ? std::uint64_t{1} << c : 0;
      *p++ = static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x800) {
      *p++ = static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      *p++ = static_cast<char>(0xE0 | (c >> 12));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
      *p++ = static_cast<char>(0xF0 | (c >> 18));
      *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return p;
}

}  // namespace

std::uint64_t AppendUtf8(std::string& out, std::u16string_view text) {
  std::uint64_t low = 0;
  // Alpha fields are short: through a buffer on the stack, without filling the string first.
  constexpr std::size_t kShort = 256;
  if (text.size() <= kShort) {
    char buf[3 * kShort];
    out.append(buf, static_cast<std::size_t>(EncodeUtf8(text, buf, low) - buf));
    return low;
  }
  const std::size_t old = out.size();
  out.resize(old + 3 * text.size());
  char* end = EncodeUtf8(text, out.data() + old, low);
  out.resize(static_cast<std::size_t>(end - out.data()));
  return low;
}

void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buf[400];
  const double magnitude = std::fabs(d);
  if (magnitude >= 1e-5 && magnitude < 1e15) {
    // Amounts in cents, most of what Money holds, without the general search: fifteen digits
    // or fewer name one double alone, so the cents that divide back to it are its shortest text.
    const double cents = d * 100;
    if (std::fabs(cents) < 1e15 && cents == std::trunc(cents) &&
        static_cast<double>(static_cast<long long>(cents)) / 100 == d) {
      const long long n = static_cast<long long>(cents);
      const long long whole = (n < 0 ? -n : n) / 100;
      const int fraction = static_cast<int>((n < 0 ? -n : n) % 100);
      char* p = buf;
      if (n < 0) *p++ = '-';
      p = std::to_chars(p, buf + 32, whole).ptr;
      if (fraction != 0) {
        *p++ = '.';
        *p++ = static_cast<char>('0' + fraction / 10);
        if (fraction % 10 != 0) *p++ = static_cast<char>('0' + fraction % 10);
      }
      out.append(buf, static_cast<std::size_t>(p - buf));
      return;
    }
    // Plain decimals for the magnitudes people read that way, however short an exponent form.
    const auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, static_cast<std::size_t>(result.ptr - buf));
    return;
  }
  const auto result = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

void AppendInt(std::string& out, long long i) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

void AppendBase64(std::string& out, const pdx::Bytes& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kDigits[n >> 18];
    out += kDigits[(n >> 12) & 63];
    out += kDigits[(n >> 6) & 63];
    out += kDigits[n & 63];
  }
  if (i + 1 == bytes.size()) {
    const unsigned n = bytes[i] << 16;
    out += kDigits[n >> 18];
    out += kDigits[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kDigits[n >> 18];
    out += kDigits[(n >> 12) & 63];
    out += kDigits[(n >> 6) & 63];
    out += '=';
  }
}

void AppendHex(std::string& out, const pdx::Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
}

void AppendDate(std::string& out, pdx::Date d) {
  // Records repeat their dates, and a day's text takes a calendar reckoning to make: the days of
  // a window of some ninety years keep theirs once made.
  struct Known {
    std::int32_t days = 0;
    bool made = false;
    char text[10];
  };
  thread_local std::unique_ptr<std::array<Known, 32768>> known;
  if (!known) known = std::make_unique<std::array<Known, 32768>>();
  Known& k = (*known)[static_cast<std::uint32_t>(d.days) & 32767];
  if (k.made && k.days == d.days) {
    out.append(k.text, sizeof k.text);
    return;
  }
  int year = 0, month = 0, day = 0;
  pdx::YmdFromDate(d, year, month, day);
  if (year < 0 || year > 9999) {
    out += pdx::DateToText(d);  // a sign or more digits, as the engine writes them
    return;
  }
  const char text[10] = {static_cast<char>('0' + year / 1000),
                         static_cast<char>('0' + year / 100 % 10),
                         static_cast<char>('0' + year / 10 % 10),
                         static_cast<char>('0' + year % 10),
                         '-',
                         static_cast<char>('0' + month / 10),
                         static_cast<char>('0' + month % 10),
                         '-',
                         static_cast<char>('0' + day / 10),
                         static_cast<char>('0' + day % 10)};
  std::memcpy(k.text, text, sizeof text);
  k.days = d.days;
  k.made = true;
  out.append(text, sizeof text);
}

void AppendTime(std::string& out, pdx::Time t) {
  // A stored time need not lie within a day; what is stored is shown, hours and all.
  long long ms = t.ms;
  if (ms < 0) {
    out += '-';
    ms = -ms;
  }
  const long long hours = ms / 3600000;
  if (hours >= 100) {
    AppendInt(out, hours);
  } else {
    const char two[2] = {static_cast<char>('0' + hours / 10), static_cast<char>('0' + hours % 10)};
    out.append(two, 2);
  }
  const int minutes = static_cast<int>(ms / 60000 % 60);
  const int seconds = static_cast<int>(ms / 1000 % 60);
  const int milli = static_cast<int>(ms % 1000);
  const char rest[10] = {':',
                         static_cast<char>('0' + minutes / 10),
                         static_cast<char>('0' + minutes % 10),
                         ':',
                         static_cast<char>('0' + seconds / 10),
                         static_cast<char>('0' + seconds % 10),
                         '.',
                         static_cast<char>('0' + milli / 100),
                         static_cast<char>('0' + milli / 10 % 10),
                         static_cast<char>('0' + milli % 10)};
  out.append(rest, sizeof rest);
}

void AppendTimestamp(std::string& out, pdx::Timestamp t, char separator) {
  // Beyond this a timestamp has no day an ISO date can name, and llround would overflow.
  if (!std::isfinite(t.ms) || std::fabs(t.ms) > 1e17) {
    AppendDouble(out, t.ms);
    return;
  }
  pdx::Date day;
  pdx::Time time;
  pdx::SplitTimestamp(t, day, time);
  AppendDate(out, day);
  out += separator;
  AppendTime(out, time);
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace table_export
