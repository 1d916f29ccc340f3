// xs:float as ONVIF messages carry it: read from the lexical space of XML
// Schema, written as plain decimals that every xs:float reader takes.
#pragma once

#include <string>
#include <string_view>

namespace onvif {

// Parses text (surrounding XML whitespace allowed, as the schema's collapse
// facet does) into *value. False for anything outside the xs:float lexical
// space: hex, "inf", "nan", "1e", an empty string, a trailing character.
// Finite text beyond the float range becomes an infinity, as xs:float's
// value space rounds it.
bool parse_xs_float(std::string_view text, float *value);

// Parses an xs:boolean ("true", "false", "1", "0", whitespace collapsed).
bool parse_xs_boolean(std::string_view text, bool *value);

// The shortest plain decimal that reads back as the same float: no exponent,
// no locale ("0.00001", "-12.5", "300000000000000000000000000000000000000"),
// and NaN, INF, -INF for the values that have no decimal.
std::string format_xs_float(float value);

}  // namespace onvif
