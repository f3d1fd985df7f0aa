#include "cloud/r.h"

#include "cloud/json_fields.h"

#include <cmath>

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

orvel::Error R::ParseBytes(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return orvel::Error(std::string("json: ") + e.what());
  }
  if (j.is_null()) {
    return {};  // "null" decodes to nothing and leaves the envelope as it is
  }
  if (!j.is_object()) {
    return orvel::Error(std::string("json: cannot unmarshal ") + j.type_name() + " into R");
  }
  orvel::Error first;
  if (const auto* c = Member(j, "code"); c != nullptr && !c->is_null()) {
    if (c->is_number_integer() || c->is_number_unsigned()) {
      Code = c->get<std::int64_t>();
    } else if (c->is_number_float() && c->get<double>() == std::trunc(c->get<double>())) {
      Code = static_cast<std::int64_t>(c->get<double>());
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
  if (const auto* d = Member(j, "data"); d != nullptr) {
    Data = *d;
  }
  return first;
}

nlohmann::json R::ToJson() const {
  return nlohmann::json{{"code", Code}, {"message", Message}, {"data", Data}};
}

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
