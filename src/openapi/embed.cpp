// Build tool: reads api/openapi.yaml and writes a C++ source that defines openapi::YAML() and
// openapi::JSON() (see openapi.h). Plain YAML scalars are typed as YAML 1.2's core schema
// types them (null, booleans, integers, floats); quoted and block scalars stay strings.
//
//   openapi_embed <in.yaml> <out.cpp>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#include "json/json.h"

namespace {

void WriteScalar(json::Writer& w, const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() != "?") {  // quoted or block scalar
    w.String(s);
    return;
  }
  static const std::regex null_re("~|null|Null|NULL|");
  static const std::regex true_re("true|True|TRUE");
  static const std::regex false_re("false|False|FALSE");
  static const std::regex int_re("[-+]?[0-9]+");
  static const std::regex float_re("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  if (std::regex_match(s, null_re)) {
    w.Null();
  } else if (std::regex_match(s, true_re)) {
    w.Bool(true);
  } else if (std::regex_match(s, false_re)) {
    w.Bool(false);
  } else if (std::regex_match(s, int_re)) {
    w.Int(std::stoll(s));
  } else if (std::regex_match(s, float_re)) {
    w.Number(std::stod(s));
  } else {
    w.String(s);
  }
}

bool Write(json::Writer& w, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
      w.Null();
      return true;
    case YAML::NodeType::Scalar:
      WriteScalar(w, n);
      return true;
    case YAML::NodeType::Sequence:
      w.BeginArray();
      for (const auto& e : n) {
        if (!Write(w, e)) return false;
      }
      w.EndArray();
      return true;
    case YAML::NodeType::Map:
      w.BeginObject();
      for (const auto& kv : n) {
        w.Key(kv.first.Scalar());
        if (!Write(w, kv.second)) return false;
      }
      w.EndObject();
      return true;
    case YAML::NodeType::Undefined:
      return false;
  }
  return false;
}

// A raw string literal, split into pieces the compiler accepts, with a delimiter that the
// text cannot end early.
std::string Literal(const std::string& text) {
  const std::string delim = "oas";
  if (text.find(")" + delim + "\"") != std::string::npos) return {};
  std::string out;
  constexpr size_t kPiece = 8000;
  for (size_t i = 0; i < text.size(); i += kPiece) {
    out += "R\"" + delim + "(" + text.substr(i, kPiece) + ")" + delim + "\"\n";
  }
  return out.empty() ? "\"\"" : out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: openapi_embed <in.yaml> <out.cpp>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  if (!in) {
    std::cerr << "openapi_embed: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string yaml = buf.str();
  json::Writer w;
  try {
    if (!Write(w, YAML::Load(yaml))) {
      std::cerr << "openapi_embed: " << argv[1] << ": undefined node\n";
      return 1;
    }
  } catch (const YAML::Exception& e) {
    std::cerr << "openapi_embed: " << argv[1] << ": " << e.what() << "\n";
    return 1;
  }
  std::string yaml_lit = Literal(yaml), json_lit = Literal(w.Take());
  if (yaml_lit.empty() || json_lit.empty()) {
    std::cerr << "openapi_embed: the document contains the literal's delimiter\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << "// Generated from api/openapi.yaml by openapi_embed; do not edit.\n"
         "#include \"openapi/openapi.h\"\n\n"
         "namespace openapi {\n\n"
         "std::string_view YAML() {\n  static constexpr char kText[] =\n"
      << yaml_lit
      << ";\n  return {kText, sizeof kText - 1};\n}\n\n"
         "std::string_view JSON() {\n  static constexpr char kText[] =\n"
      << json_lit
      << ";\n  return {kText, sizeof kText - 1};\n}\n\n"
         "}  // namespace openapi\n";
  out.close();
  if (!out) {
    std::cerr << "openapi_embed: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
