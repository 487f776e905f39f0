// Header conditions of filter rules, generic over the subject and over how the subject gives the
// text of a header field: the six tests and the table "TO"/"FROM"/"SUBJECT"/"CC" that builds a
// condition on "To", "From", "Subject" or "Cc".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/common/context/context.hpp"
#include "internal/common/trace/trace.hpp"

namespace vesk::engines::mail::extensions::rules::rules {

enum class headerTest { contains, endsWith, equal, notContains, notEqual, startsWith };

// Whether `fieldText` passes the test against `substring`, both compared ignoring case (Unicode
// simple case mapping).
bool headerTestHolds(headerTest test, std::string_view fieldText, std::string_view substring);

// FieldText: a callable (ctx, field name, subject...) -> Result<std::string> that gives the
// decoded text of the first field of that name, "" when there is none.
template <typename FieldText, typename... Subject>
struct headerConds {
  class rulesCondHeaderBase {
  public:
    virtual ~rulesCondHeaderBase() = default;
    virtual Result<bool> contains(const Context& ctx, Subject... subject) const = 0;
    virtual Result<bool> endsWith(const Context& ctx, Subject... subject) const = 0;
    virtual Result<bool> equal(const Context& ctx, Subject... subject) const = 0;
    virtual Result<bool> notContains(const Context& ctx, Subject... subject) const = 0;
    virtual Result<bool> notEqual(const Context& ctx, Subject... subject) const = 0;
    virtual Result<bool> startsWith(const Context& ctx, Subject... subject) const = 0;
  };

  class rulesCondHeader : public rulesCondHeaderBase {
  public:
    rulesCondHeader(std::string n, std::string s) : name(std::move(n)), substring(std::move(s)) {}
    Result<bool> contains(const Context& ctx, Subject... subject) const override {
      return run(headerTest::contains, ctx, subject...);
    }
    Result<bool> endsWith(const Context& ctx, Subject... subject) const override {
      return run(headerTest::endsWith, ctx, subject...);
    }
    Result<bool> equal(const Context& ctx, Subject... subject) const override {
      return run(headerTest::equal, ctx, subject...);
    }
    Result<bool> notContains(const Context& ctx, Subject... subject) const override {
      return run(headerTest::notContains, ctx, subject...);
    }
    Result<bool> notEqual(const Context& ctx, Subject... subject) const override {
      return run(headerTest::notEqual, ctx, subject...);
    }
    Result<bool> startsWith(const Context& ctx, Subject... subject) const override {
      return run(headerTest::startsWith, ctx, subject...);
    }

    std::string name;       // the header field's name
    std::string substring;  // the text to compare with

  private:
    Result<bool> run(headerTest test, const Context& ctx, Subject... subject) const {
      auto text = FieldText{}(ctx, name, subject...);
      if (!text) return Fail(common::trace::Trace(text.error()));
      return headerTestHolds(test, *text, substring);
    }
  };

  struct rulesCondHeaderTo : rulesCondHeader {
    explicit rulesCondHeaderTo(std::string s) : rulesCondHeader("To", std::move(s)) {}
  };
  struct rulesCondHeaderFrom : rulesCondHeader {
    explicit rulesCondHeaderFrom(std::string s) : rulesCondHeader("From", std::move(s)) {}
  };
  struct rulesCondHeaderSubject : rulesCondHeader {
    explicit rulesCondHeaderSubject(std::string s) : rulesCondHeader("Subject", std::move(s)) {}
  };
  struct rulesCondHeaderCc : rulesCondHeader {
    explicit rulesCondHeaderCc(std::string s) : rulesCondHeader("Cc", std::move(s)) {}
  };

  using rulesCondHeaderBuilder =
      std::function<std::unique_ptr<rulesCondHeaderBase>(std::string substring)>;

  template <typename Kind>
  static rulesCondHeaderBuilder builder() {
    return [](std::string s) { return std::make_unique<Kind>(std::move(s)); };
  }

  // The header table; keys match exactly, case included.
  static std::map<std::string, rulesCondHeaderBuilder> table() {
    return {
        {"TO", builder<rulesCondHeaderTo>()},
        {"FROM", builder<rulesCondHeaderFrom>()},
        {"SUBJECT", builder<rulesCondHeaderSubject>()},
        {"CC", builder<rulesCondHeaderCc>()},
    };
  }
};

}  // namespace vesk::engines::mail::extensions::rules::rules
