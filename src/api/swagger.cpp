/*
 * Turns a hand-written route table into a Swagger 2.0 document and renders it as indented JSON,
 * YAML or an HTML page. Data runs one way: docRoutes holds the rows, buildDoc assembles them into
 * ordered JSON, and SwaggerDoc keeps the result, which all three renderings read without changing
 * it. YAML is produced by a recursive walk that decides for each key and string whether it needs
 * quotes. The page embeds the compact JSON and leaves the layout to its own script.
 */
#include "api/swagger.h"

#include <regex>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace orvel::api {
namespace {

using ojson = nlohmann::ordered_json;

// The views own nothing, so they must point at text that outlives the static table; the rows use
// string literals. There is no type field because buildDoc declares each parameter a "string".
struct Param {
  std::string_view name;
  std::string_view in;  // "formData" or "query"
  bool required;
  std::string_view description;
};

// The method is written in lower case because it becomes the key under its path and also the CSS
// class (.get, .post) on the page.
struct DocRoute {
  std::string_view method;
  std::string_view path;
  std::string_view summary;
  std::string_view description;
  std::string_view tag;
  std::vector<Param> params;
  // Defaults to false so that rows can leave it out; being last, it can be set only after params,
  // even when those are empty.
  bool autostartData = false;  // data is an app.AutostartStatus
};

// Row order carries through: paths appear in the document in this order, and the page lists its
// tag groups by first appearance. The rows are not read from the table the server routes with, so
// a change to a route has to be made here as well.
const std::vector<DocRoute>& docRoutes() {
  static const std::vector<DocRoute> routes = {
      {"get", "/v1/check/version", "检查版本更新", "检查是否有新版本可用", "version", {}},
      {"get", "/v1/update", "执行版本更新", "下载并安装新版本，完成后重启服务", "version", {}},
      {"post", "/v1/login", "登录", "校验账号密码并保存到本机配置", "auth",
       {{"username", "formData", true, "账号"}, {"password", "formData", true, "密码"}}},
      {"get", "/v1/client/speed", "获取客户端速度", "获取虚拟网卡的实时速度和累计流量", "client", {}},
      {"get", "/v1/logout", "退出登录", "清除本机保存的账号并断开组网", "auth", {}},
      {"get", "/v1/reboot", "重启服务", "以新进程重启客户端服务", "system", {}},
      {"get", "/v1/close", "关闭API", "关闭核心服务和本地API并退出程序", "system", {}},
      {"get", "/open/v1/info", "获取基本信息", "获取版本、账号、虚拟IP和本地子网等基本信息", "client", {}},
      {"get", "/open/v1/settings", "获取设置项", "获取高级设置项的当前值", "settings", {}},
      {"get", "/open/v1/cmd/client/status", "命令行获取客户端状态", "供命令行使用的连接状态和虚拟IP", "client", {}},
      {"get", "/open/v1/client/status", "获取客户端状态", "获取当前连接状态", "client", {}},
      {"get", "/open/v1/client/list", "获取客户端列表", "获取网络中的设备列表及连接方式", "client",
       {{"name", "query", false, "按名称或虚拟IP筛选"}, {"cache", "query", false, "为true时使用缓存"}}},
      {"get", "/open/v1/ping", "Ping测试", "测试与另一台设备的客户端服务是否连通", "network",
       {{"lanAddr", "query", true, "对方的虚拟IP"}}},
      {"get", "/open/v1/check/interfaces", "检查虚拟网卡接口", "检查虚拟网卡驱动是否正常", "interfaces", {}},
      {"get", "/open/v1/install/interfaces", "安装虚拟网卡接口", "安装虚拟网卡驱动", "interfaces", {}},
      {"post", "/open/v1/addSubnetRoute", "添加子网路由", "请求经本设备访问本地子网的路由", "network",
       {{"source_id", "formData", true, "源设备ID"}, {"source_subnet", "formData", true, "源设备子网"}}},
      {"get", "/open/v1/getClientID", "获取客户端ID", "获取本设备的客户端ID", "client", {}},
      {"get", "/open/v1/getSourceInfo", "获取源ID和子网信息", "获取本设备的ID和本地子网", "network", {}},
      {"get", "/open/v1/reset/interfaces", "重置虚拟网卡", "重新连接核心服务以重建虚拟网卡", "网卡管理", {}},
      {"get", "/open/v1/autostart/status", "获取开机自启动状态", "获取开机自启动的注册状态和模式", "autostart", {}, true},
      {"post", "/open/v1/autostart/set", "设置开机自启动", "设置开机自启动模式", "autostart",
       {{"mode", "formData", true, "模式: service, gui, none"}}},
      {"post", "/open/v1/autostart/disable", "关闭开机自启动", "关闭开机自启动", "autostart", {}},
  };
  return routes;
}

// Keys come out in the order they are assigned, since ordered_json keeps insertion order. A braced
// list whose items are all pairs led by a string becomes an object, which is why single-key
// objects carry double braces.
ojson buildDoc() {
  ojson doc;
  doc["swagger"] = "2.0";
  doc["info"] = {{"description", "Orvel组网客户端API文档"}, {"title", "Orvel组网 API"}, {"version", "1.0"}};
  doc["host"] = "localhost:7725";
  doc["basePath"] = "/";
  ojson paths = ojson::object();
  for (const auto& r : docRoutes()) {
    // The first parameter decides for the whole route, so a row must not mix formData and query.
    // /v1/login starts with formData and consumes a form; /open/v1/client/list starts with a query
    // parameter and gets application/json. The empty test must come first, as front() needs an
    // element.
    bool form = !r.params.empty() && r.params.front().in == "formData";
    ojson op;
    op["description"] = r.description;
    // An explicit array() keeps a one-element list a list; single braces around one value can be
    // read as the value itself.
    op["consumes"] = ojson::array({form ? "application/x-www-form-urlencoded" : "application/json"});
    op["produces"] = ojson::array({"application/json"});
    op["tags"] = ojson::array({r.tag});
    op["summary"] = r.summary;
    if (!r.params.empty()) {
      ojson params = ojson::array();
      for (const auto& p : r.params) {
        params.push_back({{"type", "string"},
                          {"description", p.description},
                          {"name", p.name},
                          {"in", p.in},
                          {"required", p.required}});
      }
      op["parameters"] = params;
    }
    ojson schema = {{"$ref", "#/definitions/entity.R"}};
    // allOf adds a typed data property to the common envelope, whose own data has an empty schema
    // and so accepts anything.
    if (r.autostartData) {
      schema = {{"allOf", ojson::array({{{"$ref", "#/definitions/entity.R"}},
                                        {{"type", "object"},
                                         {"properties", {{"data", {{"$ref", "#/definitions/app.AutostartStatus"}}}}}}})}};
    }
    op["responses"] = {{"200", {{"description", "OK"}, {"schema", schema}}}};
    // Indexing creates the path's object on first use, so two methods on one path share an entry;
    // a repeated path and method would replace the earlier operation.
    paths[std::string(r.path)][std::string(r.method)] = op;
  }
  doc["paths"] = paths;
  // These names must match the $ref texts above exactly; nothing here checks them.
  doc["definitions"] = {
      {"app.AutostartStatus",
       {{"type", "object"},
        {"properties",
         {{"serviceEnabled", {{"type", "boolean"}}},
          {"guiEnabled", {{"type", "boolean"}}},
          {"currentMode", {{"type", "string"}}}}}}},
      {"entity.R",
       {{"type", "object"},
        {"properties", {{"code", {{"type", "integer"}}}, {"message", {{"type", "string"}}}, {"data", ojson::object()}}}}},
  };
  return doc;
}

bool needsQuotes(const std::string& s) {
  static const std::regex risky(
      R"(^$|^[-+]?(\.?[0-9]|0x|0o)|^(true|false|yes|no|on|off|y|n|null|~)$|^[-+]?\.(inf|nan)$|^[\s@`!&*|>%'"{}\[\],#?:-]|[\s:]$|: | #)",
      std::regex::icase);
  return std::regex_search(s, risky);
}

void emit(YAML::Emitter& out, const ojson& v) {
  if (v.is_object()) {
    if (v.empty()) {
      // An empty block map has no lines to show it exists, so it is written in flow style as {};
      // the same goes for [] below.
      out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
      return;
    }
    out << YAML::BeginMap;
    for (const auto& [k, x] : v.items()) {
      out << YAML::Key;
      // The quoting applies to the next scalar alone, so it must come right before the key. It
      // keeps the response key "200" a string.
      if (needsQuotes(k)) {
        out << YAML::DoubleQuoted;
      }
      out << k << YAML::Value;
      emit(out, x);
    }
    out << YAML::EndMap;
  } else if (v.is_array()) {
    if (v.empty()) {
      out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
      return;
    }
    out << YAML::BeginSeq;
    for (const auto& x : v) {
      emit(out, x);
    }
    out << YAML::EndSeq;
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // Double quotes let a line break be written as an escape within one line.
    if (needsQuotes(s) || s.find('\n') != std::string::npos) {
      out << YAML::DoubleQuoted;
    }
    out << s;
  } else if (v.is_boolean()) {
    // Passed as a real bool, it comes out unquoted, while the string "true" gets quotes above.
    out << v.get<bool>();
  } else if (v.is_null()) {
    out << YAML::Null;
  } else {
    // Skips needsQuotes on purpose: quoted digits would read back as a string.
    out << v.dump();  // numbers in their JSON text
  }
}

}  // namespace

// Built on the first call, with concurrent first calls waiting for it; the reference stays valid
// until the program exits.
const nlohmann::ordered_json& SwaggerDoc() {
  static const ojson doc = buildDoc();
  return doc;
}

std::string SwaggerJSON() { return SwaggerDoc().dump(4); }

// The formats must be set before emit writes anything.
std::string JsonToYaml(const nlohmann::ordered_json& value) {
  YAML::Emitter out;
  out.SetIndent(2);
  out.SetBoolFormat(YAML::TrueFalseBool);
  out.SetNullFormat(YAML::LowerNull);
  // Keeps the Chinese texts readable instead of turning them into escapes.
  out.SetOutputCharset(YAML::EmitNonAscii);
  emit(out, value);
  return std::string(out.c_str()) + "\n";
}

std::string SwaggerYAML() { return JsonToYaml(SwaggerDoc()); }

std::string SwaggerPage() {
  std::string json = SwaggerDoc().dump();
  // Keep the inline document from closing its script element.
  for (std::size_t p = 0; (p = json.find("</", p)) != std::string::npos; p += 3) {
    // "</script>" becomes "<\/script>". JSON reads \/ as a plain slash, so the parsed text is
    // unchanged. Two characters become three, hence the step of 3 past the replacement.
    json.replace(p, 2, "<\\/");
  }
  // Ends inside an open script element of type application/json, which browsers keep as data and
  // do not run. The ids title, desc, routes and doc are looked up by the script in tail, so rename
  // them in both places.
  static constexpr std::string_view head = R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Orvel组网 API</title>
<style>
body{font-family:sans-serif;margin:2em;color:#222}
h1{margin-bottom:0}.muted{color:#666}
details{border:1px solid #ccc;border-radius:4px;margin:.5em 0;padding:.4em .8em}
summary{cursor:pointer}.m{display:inline-block;width:4.5em;font-weight:bold;text-transform:uppercase}
.get{color:#0a6}.post{color:#05c}table{border-collapse:collapse;margin:.5em 0}
td,th{border:1px solid #ddd;padding:.2em .6em;text-align:left}
pre{background:#f6f6f6;padding:.6em;overflow:auto}
</style>
</head>
<body>
<h1 id="title"></h1>
<p class="muted" id="desc"></p>
<p><a href="doc.json">doc.json</a> · <a href="doc.yaml">doc.yaml</a></p>
<div id="routes"></div>
<script type="application/json" id="doc">)";
  // Its first tag closes the data element. The script must stay below the elements it fills, since
  // it runs as soon as it is parsed. Texts go in through textContent, so markup in a description
  // is shown as written.
  static constexpr std::string_view tail = R"(</script>
<script>
(function () {
  var doc = JSON.parse(document.getElementById('doc').textContent);
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) { e.className = cls; }
    if (text !== undefined) { e.textContent = text; }
    return e;
  }
  document.getElementById('title').textContent = doc.info.title + ' ' + doc.info.version;
  document.getElementById('desc').textContent = doc.info.description + ' · ' + doc.host + doc.basePath;
  var byTag = {};
  Object.keys(doc.paths).forEach(function (path) {
    Object.keys(doc.paths[path]).forEach(function (method) {
      var op = doc.paths[path][method];
      var tag = (op.tags && op.tags[0]) || 'default';
      (byTag[tag] = byTag[tag] || []).push({ path: path, method: method, op: op });
    });
  });
  var root = document.getElementById('routes');
  Object.keys(byTag).forEach(function (tag) {
    root.appendChild(el('h2', '', tag));
    byTag[tag].forEach(function (r) {
      var d = el('details');
      var s = el('summary');
      s.appendChild(el('span', 'm ' + r.method, r.method));
      s.appendChild(el('code', '', r.path));
      s.appendChild(document.createTextNode(' ' + r.op.summary));
      d.appendChild(s);
      d.appendChild(el('p', '', r.op.description));
      d.appendChild(el('p', 'muted', 'consumes: ' + r.op.consumes.join(', ') + ' · produces: ' + r.op.produces.join(', ')));
      if (r.op.parameters) {
        var t = el('table');
        var h = el('tr');
        ['name', 'in', 'required', 'description'].forEach(function (x) { h.appendChild(el('th', '', x)); });
        t.appendChild(h);
        r.op.parameters.forEach(function (p) {
          var row = el('tr');
          [p.name, p.in, String(p.required), p.description].forEach(function (x) { row.appendChild(el('td', '', x)); });
          t.appendChild(row);
        });
        d.appendChild(t);
      }
      d.appendChild(el('pre', '', JSON.stringify(r.op.responses, null, 2)));
      root.appendChild(d);
    });
  });
  root.appendChild(el('h2', '', 'definitions'));
  root.appendChild(el('pre', '', JSON.stringify(doc.definitions, null, 2)));
})();
</script>
</body>
</html>
)";
  return std::string(head) + json + std::string(tail);
}

}  // namespace orvel::api
