/*
 * Builds, parses and serialises the reply envelope of code, message and data. The setters change
 * the envelope in place and return it for chaining, ParseBytes fills it from text, and ToJson and
 * Dump turn it back into JSON. BytesToR joins a request's result to the parser.
 */
#include "cloud/r.h"

#include "cloud/json_fields.h"
#include "json/json.h"


namespace orvel::cloud {
namespace {

using detail::Member;

}  // namespace

R& R::Success(std::string message, nlohmann::json data) {
  Code = kCodeSuccess;
  Message = std::move(message);
  Data = std::move(data);
  return *this;
}

// Data keeps what it held before, just as SuccessData keeps Message; Success replaces all three
// fields.
R& R::SuccessMessage(std::string message) {
  Code = kCodeSuccess;
  Message = std::move(message);
  return *this;
}

R& R::SuccessData(nlohmann::json data) {
  Code = kCodeSuccess;
  Data = std::move(data);
  return *this;
}

R& R::Ok(nlohmann::json data) { return SuccessData(std::move(data)); }

R& R::OkMsg(std::string message, nlohmann::json data) { return Success(std::move(message), std::move(data)); }

R& R::Error(std::string message) {
  Code = kCodeError;
  Message = std::move(message);
  return *this;
}

R& R::NotLogin() {
  Code = kCodeNotLogin;
  Message = "未登录";
  return *this;
}

// The return type is qualified because the setter named Error hides the type inside this struct.
orvel::Error R::ParseBytes(std::string_view text) {
  auto parsed = json::ParseJson(text);
  if (!parsed.ok()) {
    return detail::JsonError(parsed.error());
  }
  nlohmann::json j = std::move(parsed).value();
  if (j.is_null()) {
    return {};  // "null" decodes to nothing and leaves the envelope as it is
  }
  if (!j.is_object()) {
    return orvel::Error(std::string("json: cannot unmarshal ") + j.type_name() + " into R");
  }
  // A wrong type does not stop the reading: the first error is kept and later fields are still
  // taken. For {"message":7,"data":[1]} Message stays unchanged, Data becomes [1] and the message
  // error is returned.
  orvel::Error first;
  if (const auto* c = Member(j, "code"); c != nullptr && !c->is_null()) {
    if (auto code = detail::IntegerOf(*c)) {
      Code = *code;
    } else {
      first = orvel::Error(std::string("json: cannot unmarshal ") + c->type_name() + " into field code of type int");
    }
  }
  if (const auto* m = Member(j, "message"); m != nullptr && !m->is_null()) {
    if (m->is_string()) {
      Message = m->get<std::string>();
    } else if (!first) {
      first = orvel::Error(std::string("json: cannot unmarshal ") + m->type_name() + " into field message of type string");
    }
  }
  // A null is taken here too and clears Data, whereas a null code or message leaves its field
  // alone.
  if (const auto* d = Member(j, "data"); d != nullptr) {
    // j is ours: take the member instead of copying a possibly large tree.
    Data = std::move(const_cast<nlohmann::json&>(*d));
  }
  return first;
}

nlohmann::json R::ToJson() const {
  return nlohmann::json{{"code", Code}, {"message", Message}, {"data", Data}};
}

// The replace handler substitutes invalid UTF-8 in the output; the default handler would throw.
std::string R::Dump() const { return ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

Result<R> BytesToR(const Result<std::string>& body) {
  if (!body.ok()) {
    return body.error();
  }
  R r;
  if (auto err = r.ParseBytes(body.value())) {
    return err;
  }
  return r;
}

}  // namespace orvel::cloud
