#include "numbers.h"

#include <glib.h>

#include <cmath>
#include <cstdlib>

namespace onvif {
namespace {

bool is_xml_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view collapse(std::string_view text) {
  while (!text.empty() && is_xml_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_xml_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Digits from *pos on; how many.
std::size_t skip_digits(std::string_view text, std::size_t *pos) {
  std::size_t start = *pos;
  while (*pos < text.size() && is_digit(text[*pos])) {
    ++*pos;
  }
  return *pos - start;
}

// (+|-)?(digits(.digits?)?|.digits)([eE](+|-)?digits)?
bool is_decimal_lexical(std::string_view text) {
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    ++pos;
  }
  std::size_t mantissa = skip_digits(text, &pos);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    mantissa += skip_digits(text, &pos);
  }
  if (mantissa == 0) {
    return false;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      ++pos;
    }
    if (skip_digits(text, &pos) == 0) {
      return false;
    }
  }
  return pos == text.size();
}

}  // namespace

bool parse_xs_float(std::string_view text, float *value) {
  text = collapse(text);
  if (text == "NaN") {
    *value = NAN;
    return true;
  }
  // XML Schema 1.1 adds "+INF" to 1.0's "INF" and "-INF".
  if (text == "INF" || text == "+INF") {
    *value = INFINITY;
    return true;
  }
  if (text == "-INF") {
    *value = -INFINITY;
    return true;
  }
  if (!is_decimal_lexical(text)) {
    return false;
  }
  std::string copy(text);
  // strtof is locale-dependent; the checked text is plain ASCII, so the C
  // locale's reading through g_ascii_strtod is exact up to one rounding to
  // double, and a second one to float. That double rounding can differ from
  // a direct one only in the last bit of values halfway between floats.
  double parsed = g_ascii_strtod(copy.c_str(), nullptr);
  *value = static_cast<float>(parsed);
  return true;
}

bool parse_xs_boolean(std::string_view text, bool *value) {
  text = collapse(text);
  if (text == "true" || text == "1") {
    *value = true;
    return true;
  }
  if (text == "false" || text == "0") {
    *value = false;
    return true;
  }
  return false;
}

std::string format_xs_float(float value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "INF" : "-INF";
  }
  if (value == 0) {
    return std::signbit(value) ? "-0" : "0";
  }
  // The fewest significant digits that read back as the same float, in
  // exponent form first ("d.ddde±x"), then laid out without the exponent.
  char buffer[G_ASCII_DTOSTR_BUF_SIZE];
  for (int precision = 1; precision <= 9; ++precision) {
    g_autofree gchar *format = g_strdup_printf("%%.%de", precision - 1);
    g_ascii_formatd(buffer, sizeof buffer, format, value);
    if (static_cast<float>(g_ascii_strtod(buffer, nullptr)) == value) {
      break;
    }
  }
  std::string_view text(buffer);
  bool negative = text.front() == '-';
  if (negative) {
    text.remove_prefix(1);
  }
  std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (is_digit(c)) {
      digits += c;
    }
  }
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  // digits = d1 d2 … dn with the value d1.d2…dn × 10^exponent.
  std::string out = negative ? "-" : "";
  int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace onvif
