/*
 * Turns JSON text into a boost::json tree and copies chosen object members into the caller's
 * variables. Decode parses, then DecodeObject finds a Field for each member and lets Field::Assign
 * check the type and store through the pointer the field holds. Errors come back as Protocol
 * results and the first one ends the walk, so fields stored before it keep their new values.
 */
#include "platform/json/reader.h"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

namespace platform::json {
namespace {

// Folds ASCII letters only, so the bytes of other characters must match exactly and the locale
// plays no part.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text) {
  // The other options keep their defaults: comments and trailing commas are refused, and nesting
  // deeper than 32 levels is an error.
  boost::json::parse_options opts;
  opts.allow_invalid_utf8 = true;  // kept as bytes; writers replace them with U+FFFD
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, opts);
  if (ec) return Fail("invalid JSON: " + ec.message(), ErrorKind::Protocol);
  return v;
}

Result<std::int64_t> ToInt64(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // The parser picks uint64 only for integers above INT64_MAX, so 9223372036854775808 ends here.
  if (v.is_uint64()) return Fail("JSON number out of the signed 64-bit range", ErrorKind::Protocol);
  return Fail(std::string("cannot read JSON ") + kindName(v) + " as an integer",
              ErrorKind::Protocol);
}

Result<double> ToDouble(const boost::json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return Fail(std::string("cannot read JSON ") + kindName(v) + " as a number", ErrorKind::Protocol);
}

Result<> Field::Assign(const boost::json::value& v) const {
  // Tested before null so that the caller can see a JSON null too. Only the address is stored: it
  // is good while the tree lives, and the tree inside Decode ends when Decode returns.
  if (auto* raw = std::get_if<const boost::json::value**>(&target_)) {
    **raw = &v;
    return {};
  }
  if (v.is_null()) return {};
  auto typeError = [&](const char* want) {
    return Fail("cannot read JSON " + std::string(kindName(v)) + " as " + want + " for key \"" +
                    std::string(name_) + "\"",
                ErrorKind::Protocol);
  };
  if (auto* i = std::get_if<std::int64_t*>(&target_)) {
    auto n = ToInt64(v);
    // The message from ToInt64 gives way to one that names the key.
    if (!n) return typeError("a 64-bit integer");
    **i = *n;
    return {};
  }
  if (auto* s = std::get_if<std::string*>(&target_)) {
    if (!v.is_string()) return typeError("a string");
    const auto& str = v.get_string();
    (*s)->assign(str.data(), str.size());
    return {};
  }
  if (auto* d = std::get_if<std::optional<double>*>(&target_)) {
    auto n = ToDouble(v);
    if (!n) return typeError("a number");
    **d = *n;
    return {};
  }
  return {};
}

Result<> DecodeObject(const boost::json::value& v, std::initializer_list<Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return Fail(std::string("cannot read JSON ") + kindName(v) + " as an object",
                ErrorKind::Protocol);
  }
  // When two keys such as "Id" and "ID" match one field, the later non-null one stays.
  for (const auto& member : v.get_object()) {
    const std::string_view key = member.key();
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.name() == key) {
        match = &f;
        break;
      }
    }
    // Folding starts only after every field has failed the exact test; otherwise a field listed
    // earlier could take the key of its exact twin.
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (equalFold(f.name(), key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (auto r = match->Assign(member.value()); !r) return r;
  }
  return {};
}

Result<> Decode(std::string_view text, std::initializer_list<Field> fields) {
  auto v = Parse(text);
  if (!v) return std::unexpected(v.error());
  return DecodeObject(*v, fields);
}

}  // namespace platform::json
