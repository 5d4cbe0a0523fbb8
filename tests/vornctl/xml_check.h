// A small well-formedness check of XML documents (the plots vornctl
// writes): one root element, every element closed in order, attributes
// quoted and not repeated, only the predefined and numeric entities, no
// stray '<' or '&'. It also counts the elements by name.
#pragma once

#include <map>
#include <string>

namespace vorn::testing {

struct XmlReport {
  std::string problem;                  // empty when well-formed
  std::map<std::string, int> elements;  // element name -> count
  std::string text;                     // all character data, entities resolved
};

XmlReport CheckXml(const std::string& document);

}  // namespace vorn::testing
