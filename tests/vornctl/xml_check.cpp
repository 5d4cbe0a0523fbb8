/*
 * Checks a document in one forward pass with a recursive-descent parser. A single cursor is shared
 * by the parsing methods, which move it past whatever they accept. Run takes the optional
 * declaration, then the root element, and requires the cursor to end exactly at the end of the
 * input. Element calls itself for children, and a false result unwinds through its callers to Run,
 * which returns the report filled in so far.
 */
#include "xml_check.h"

#include <cctype>
#include <set>
#include <vector>

namespace vorn::testing {

namespace {

// The cast matters: isalpha is undefined for a negative char, which a non-ASCII byte can be.
bool NameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool NameChar(char c) { return NameStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Checker {
 public:
  explicit Checker(const std::string& d) : d_(d) {}

  XmlReport Run() {
    SkipSpace();
    if (d_.compare(at_, 5, "<?xml") == 0) {
      const std::size_t end = d_.find("?>", at_);
      if (end == std::string::npos) return Fail("unterminated XML declaration");
      at_ = end + 2;
    }
    SkipMisc();
    if (at_ >= d_.size() || d_[at_] != '<') return Fail("no root element");
    if (!Element()) return report_;
    SkipMisc();
    if (at_ != d_.size()) return Fail("content after the root element");
    return report_;
  }

 private:
  // Keeps only the first problem, with the cursor's position at that moment. Element discards the
  // returned copy through the comma operator and returns false.
  XmlReport Fail(const std::string& why) {
    if (report_.problem.empty()) report_.problem = why + " at byte " + std::to_string(at_);
    return report_;
  }
  void SkipSpace() {
    while (at_ < d_.size() && Space(d_[at_])) ++at_;
  }
  void SkipMisc() {
    while (true) {
      SkipSpace();
      if (d_.compare(at_, 4, "<!--") != 0) return;
      const std::size_t end = d_.find("-->", at_);
      at_ = end == std::string::npos ? d_.size() : end + 3;
    }
  }
  bool Name(std::string& name) {
    if (at_ >= d_.size() || !NameStart(d_[at_])) return false;
    const std::size_t start = at_;
    while (at_ < d_.size() && NameChar(d_[at_])) ++at_;
    name = d_.substr(start, at_ - start);
    return true;
  }
  bool Reference(std::string& out) {
    const std::size_t end = d_.find(';', at_);
    // The distance counts the '&', so at most 9 characters may stand before the ';'. For "&quot;"
    // it is 5. The limit keeps a bare '&' from pairing with a ';' far away.
    if (end == std::string::npos || end - at_ > 10) return false;
    const std::string ref = d_.substr(at_ + 1, end - at_ - 1);
    static const std::map<std::string, char> named = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    if (const auto it = named.find(ref); it != named.end()) {
      out += it->second;
    } else if (ref.size() > 1 && ref[0] == '#') {
      out += '?';
    } else {
      return false;
    }
    at_ = end + 1;
    return true;
  }
  bool Element() {
    ++at_;  // '<'
    std::string name;
    if (!Name(name)) return Fail("bad element name"), false;
    // Counted as soon as the name is read, so a report with a problem may include elements that
    // were never closed.
    ++report_.elements[name];
    std::set<std::string> attributes;
    while (true) {
      // Remembers the cursor to see whether white space was skipped: in <a b="1"c="2"> none
      // precedes c, so it is refused as a bad attribute.
      const std::size_t before = at_;
      SkipSpace();
      if (at_ >= d_.size()) return Fail("unterminated tag <" + name), false;
      if (d_.compare(at_, 2, "/>") == 0) {
        at_ += 2;
        return true;
      }
      if (d_[at_] == '>') {
        ++at_;
        break;
      }
      std::string attribute;
      if (before == at_ || !Name(attribute)) return Fail("bad attribute in <" + name), false;
      if (!attributes.insert(attribute).second) return Fail("repeated attribute " + attribute), false;
      SkipSpace();
      if (at_ >= d_.size() || d_[at_] != '=') return Fail("attribute " + attribute + " without a value"), false;
      ++at_;
      SkipSpace();
      if (at_ >= d_.size() || (d_[at_] != '"' && d_[at_] != '\'')) {
        return Fail("unquoted value of " + attribute), false;
      }
      const char quote = d_[at_++];
      std::string ignored;
      while (at_ < d_.size() && d_[at_] != quote) {
        if (d_[at_] == '<') return Fail("'<' in the value of " + attribute), false;
        if (d_[at_] == '&') {
          if (!Reference(ignored)) return Fail("bad entity in the value of " + attribute), false;
        } else {
          ++at_;
        }
      }
      if (at_ >= d_.size()) return Fail("unterminated value of " + attribute), false;
      ++at_;
    }
    // Content, up to the matching end tag.
    while (true) {
      if (at_ >= d_.size()) return Fail("<" + name + "> never closed"), false;
      // The longer openings are tested before the plain '<', which would otherwise take them for a
      // child element. Other markup such as <!DOCTYPE or CDATA does reach Element and fails there
      // as a bad name.
      if (d_.compare(at_, 4, "<!--") == 0) {
        const std::size_t end = d_.find("-->", at_);
        if (end == std::string::npos) return Fail("unterminated comment"), false;
        at_ = end + 3;
      } else if (d_.compare(at_, 2, "</") == 0) {
        at_ += 2;
        std::string closing;
        if (!Name(closing) || closing != name) return Fail("</" + closing + "> closes <" + name + ">"), false;
        SkipSpace();
        if (at_ >= d_.size() || d_[at_] != '>') return Fail("bad end tag of " + name), false;
        ++at_;
        return true;
      } else if (d_[at_] == '<') {
        if (!Element()) return false;
      } else if (d_[at_] == '&') {
        // Text of all depths goes into one string in document order: <a>x<b>y</b>z</a> gives
        // "xyz".
        if (!Reference(report_.text)) return Fail("bad entity in text"), false;
      } else {
        report_.text += d_[at_++];
      }
    }
  }

  // Not a copy: the document must outlive the checker, as it does in CheckXml, where the checker
  // is a temporary.
  const std::string& d_;
  std::size_t at_ = 0;
  XmlReport report_;
};

}  // namespace

XmlReport CheckXml(const std::string& document) { return Checker(document).Run(); }

}  // namespace vorn::testing
