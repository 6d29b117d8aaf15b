// PAC scripts evaluated by the system's JScript engine (Active Scripting), with the standard
// PAC functions written in JavaScript below and the two that need the network (dnsResolve,
// myIpAddress) given by a host object of ours.
//
// The system's own proxy resolver is not used: it hands back only the proxy it chose, while
// the caller needs the script's own answer ("SOCKS ...", "DIRECT; PROXY ...") to log it and
// to apply its own rules to it.
//
// Each evaluation has its engine of its own, created and closed on the calling thread: the
// engine is bound to the thread that made it, and requests come from several threads.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <activscp.h>
#include <oleauto.h>

#include <string>

#include "base/format.h"
#include "base/utf16.h"
#include "common/network/network_internal.h"

namespace tolvar::network::internal {

namespace {

// Goes through UTF-16 and copies unit by unit: wchar_t has 16 bits on Windows, so a surrogate pair
// stays two units.
std::wstring Wide(std::string_view text) {
  std::u16string wide = Utf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

// The cast holds only because wchar_t and char16_t have the same size on this platform. The size
// is passed in, so no terminator is needed and an embedded null does not cut the text short.
std::string Narrow(const wchar_t* text, size_t size) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), size));
}

// A null BSTR is a legal empty string, so it gives "". The length comes from the BSTR's own
// prefix. The caller keeps ownership of the BSTR.
std::string FromBstr(BSTR text) { return text == nullptr ? "" : Narrow(text, SysStringLen(text)); }

// The same name stands literally in the prelude's dnsResolve and myIpAddress, is registered with
// AddNamedItem and is compared in PacSite::GetItemInfo. Change it in all of them together, or the
// prelude no longer finds the host object.
constexpr const wchar_t* kHostName = L"TolvarPacHost";

// The standard PAC functions. dnsResolve answers null for a name that does not resolve;
// isInNet resolves a name first, as browsers do.
constexpr const wchar_t* kPrelude = LR"JS(
function dnsResolve(host) {
  var ip = TolvarPacHost.dnsResolve(String(host));
  return ip == '' ? null : ip;
}
function myIpAddress() { return TolvarPacHost.myIpAddress(); }
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length && host.substring(host.length - domain.length) == domain;
}
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  return host == hostdom || hostdom.substring(0, host.length + 1) == host + '.';
}
function isResolvable(host) { return dnsResolve(host) != null; }
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function __tolvarIsIp(text) { return /^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(text); }
function __tolvarAddress(ip) {
  var b = String(ip).split('.');
  return (((b[0] & 255) * 256 + (b[1] & 255)) * 256 + (b[2] & 255)) * 256 + (b[3] & 255);
}
function isInNet(host, pattern, mask) {
  var ip = __tolvarIsIp(String(host)) ? String(host) : dnsResolve(host);
  if (ip == null || !__tolvarIsIp(pattern) || !__tolvarIsIp(mask)) return false;
  var a = __tolvarAddress(ip), p = __tolvarAddress(pattern), m = __tolvarAddress(mask);
  for (var i = 0; i < 4; i++) {
    var unit = Math.pow(256, 3 - i);
    var am = Math.floor(a / unit) % 256, pm = Math.floor(p / unit) % 256, mm = Math.floor(m / unit) % 256;
    if ((am & mm) != (pm & mm)) return false;
  }
  return true;
}
function shExpMatch(text, pattern) {
  var special = '.+^$()[]{}|\\/';
  var re = '';
  pattern = String(pattern);
  for (var i = 0; i < pattern.length; i++) {
    var c = pattern.charAt(i);
    if (c == '*') re += '.*';
    else if (c == '?') re += '.';
    else if (special.indexOf(c) >= 0) re += '\\' + c;
    else re += c;
  }
  return new RegExp('^' + re + '$').test(String(text));
}
function __tolvarArguments(args) {
  var list = [];
  for (var i = 0; i < args.length; i++) list.push(args[i]);
  var gmt = list.length > 0 && list[list.length - 1] == 'GMT';
  if (gmt) list.pop();
  return { list: list, gmt: gmt, now: new Date() };
}
function __tolvarInRange(value, first, last) {
  return first <= last ? value >= first && value <= last : value >= first || value <= last;
}
function weekdayRange() {
  var a = __tolvarArguments(arguments);
  var days = 'SUNMONTUEWEDTHUFRISAT';
  var first = days.indexOf(a.list[0]), last = a.list.length > 1 ? days.indexOf(a.list[1]) : first;
  if (first < 0 || last < 0 || first % 3 != 0 || last % 3 != 0) return false;
  var today = a.gmt ? a.now.getUTCDay() : a.now.getDay();
  return __tolvarInRange(today, first / 3, last / 3);
}
function dateRange() {
  var a = __tolvarArguments(arguments);
  var months = 'JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC';
  var now = { D: a.gmt ? a.now.getUTCDate() : a.now.getDate(),
              M: a.gmt ? a.now.getUTCMonth() : a.now.getMonth(),
              Y: a.gmt ? a.now.getUTCFullYear() : a.now.getFullYear() };
  var parts = [];
  for (var i = 0; i < a.list.length; i++) {
    var v = a.list[i];
    if (typeof v == 'string') {
      var m = months.indexOf(v);
      if (m < 0 || m % 3 != 0) return false;
      parts.push({ kind: 'M', value: m / 3 });
    } else {
      parts.push({ kind: v > 31 ? 'Y' : 'D', value: v });
    }
  }
  if (parts.length == 1) return now[parts[0].kind] == parts[0].value;
  if (parts.length == 0 || parts.length % 2 != 0 || parts.length > 6) return false;
  var half = parts.length / 2;
  function key(list, from) {
    var order = 'YMD', result = 0, current = 0;
    for (var k = 0; k < 3; k++) {
      var kind = order.charAt(k), found = null;
      for (var j = from; j < from + half; j++) if (list[j].kind == kind) found = list[j].value;
      var present = false;
      for (var j2 = 0; j2 < half; j2++) if (parts[j2].kind == kind) present = true;
      if (!present) continue;
      if (found == null) return null;
      result = result * 10000 + found;
      current = current * 10000 + now[kind];
    }
    return { key: result, now: current };
  }
  var first = key(parts, 0), last = key(parts, half);
  if (first == null || last == null) return false;
  return __tolvarInRange(first.now, first.key, last.key);
}
function timeRange() {
  var a = __tolvarArguments(arguments);
  var h = a.gmt ? a.now.getUTCHours() : a.now.getHours();
  var m = a.gmt ? a.now.getUTCMinutes() : a.now.getMinutes();
  var s = a.gmt ? a.now.getUTCSeconds() : a.now.getSeconds();
  var l = a.list, now = h * 3600 + m * 60 + s;
  if (l.length == 1) return h == l[0];
  if (l.length == 2) return l[0] <= h && h <= l[1];
  if (l.length == 4) return l[0] * 3600 + l[1] * 60 <= now && now <= l[2] * 3600 + l[3] * 60 + 59;
  if (l.length == 6) return l[0] * 3600 + l[1] * 60 + l[2] <= now && now <= l[3] * 3600 + l[4] * 60 + l[5];
  return false;
}
function alert(message) {}
function __tolvarFindProxyForURL(url, host) { return String(FindProxyForURL(url, host)); }
)JS";

// The first IPv4 address of a name, empty when it does not resolve.
std::string ResolveIPv4(const std::string& name) {
  addrinfo hints{};
  // Restricting the family to IPv4 is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  // A failed lookup is an ordinary answer here, not an error: the empty string travels through
  // Invoke to the prelude, whose dnsResolve turns it into null.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return "";
  char text[INET_ADDRSTRLEN] = {};
  // Only the first entry of the list is used; the text is copied out before the list is freed.
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return text;
}

// dnsResolve and myIpAddress for the script.
class PacHost : public IDispatch {
 public:
  // Ids handed out by GetIDsOfNames and taken back by Invoke. They are positive because zero and
  // negative DISPIDs have reserved meanings in Automation.
  enum : DISPID { kDnsResolve = 1, kMyIpAddress = 2 };

  // Both accepted interfaces give the same pointer, as COM identity asks. Anything else,
  // IDispatchEx included, is refused with a null pointer, so calls arrive through GetIDsOfNames
  // and Invoke.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *object = static_cast<IDispatch*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the stack of the evaluation, which outlives the engine.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  // No count is kept and nothing is ever deleted, so the fixed non-zero value only tells the
  // caller that the object still lives. The object must therefore stay in scope until the engine
  // has let go of it.
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // Names are matched with exact case. An unknown name does not stop the loop: every slot of ids
  // gets a value, and the result reports that at least one name was not found.
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    HRESULT result = S_OK;
    for (UINT i = 0; i < count; ++i) {
      std::wstring_view name = names[i];
      if (name == L"dnsResolve") {
        ids[i] = kDnsResolve;
      } else if (name == L"myIpAddress") {
        ids[i] = kMyIpAddress;
      } else {
        ids[i] = DISPID_UNKNOWN;
        result = DISP_E_UNKNOWNNAME;
      }
    }
    return result;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO*, UINT*) override {
    // The flags are a bit mask, and an engine may combine a method call with a property read.
    // Testing the one bit accepts that combination and refuses a plain property read or write.
    if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
    std::string answer;
    if (id == kDnsResolve) {
      if (params == nullptr || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
      VARIANT name;
      VariantInit(&name);
      // Converts into a separate variant, leaving the engine's argument untouched. The converted
      // string belongs to this method, hence the VariantClear after the lookup.
      if (FAILED(VariantChangeType(&name, &params->rgvarg[0], 0, VT_BSTR))) return DISP_E_TYPEMISMATCH;
      answer = ResolveIPv4(FromBstr(name.bstrVal));
      VariantClear(&name);
    } else if (id == kMyIpAddress) {
      char host[256] = {};
      // The machine's own name is resolved like any other, so the answer is the first IPv4 address
      // found for it. If the name cannot be read or resolved, the script gets the loopback address
      // instead of an empty string.
      if (gethostname(host, sizeof host) == 0) answer = ResolveIPv4(host);
      if (answer.empty()) answer = "127.0.0.1";
    } else {
      return DISP_E_MEMBERNOTFOUND;
    }
    // The result pointer may be null when the caller discards the value.
    if (result != nullptr) {
      // The result counts as uninitialised memory, so it is initialised, not cleared: clearing
      // could free a garbage pointer.
      VariantInit(result);
      result->vt = VT_BSTR;
      std::wstring wide = Wide(answer);
      // Ownership of the new string passes to the caller with the result. An empty answer becomes
      // a BSTR of length zero, which the prelude compares with ''.
      result->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    }
    return S_OK;
  }
};

// The engine's site: gives it the host object and keeps the text of the last script error.
class PacSite : public IActiveScriptSite {
 public:
  // The host object is borrowed, so it must outlive the site; Evaluate declares it first for that
  // reason.
  explicit PacSite(PacHost* host) : host_(host) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (riid == IID_IUnknown || riid == __uuidof(IActiveScriptSite)) {
      *object = static_cast<IActiveScriptSite*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Like PacHost, the site is not reference counted: its life is its scope in Evaluate.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetLCID(LCID*) override { return E_NOTIMPL; }
  // The engine calls this to turn the name given to AddNamedItem into an object. The mask says
  // which outputs are wanted; both are emptied first, so a request for type information gets null,
  // and an unknown name leaves nothing behind.
  HRESULT STDMETHODCALLTYPE GetItemInfo(LPCOLESTR name, DWORD mask, IUnknown** item, ITypeInfo** type) override {
    if (type != nullptr) *type = nullptr;
    if (item != nullptr) *item = nullptr;
    if (std::wstring_view(name) != kHostName) return TYPE_E_ELEMENTNOTFOUND;
    if ((mask & SCRIPTINFO_IUNKNOWN) != 0 && item != nullptr) {
      *item = host_;
      // Keeps the COM rule that a returned pointer carries a reference, although PacHost does not
      // count them.
      host_->AddRef();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDocVersionString(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnScriptTerminate(const VARIANT*, const EXCEPINFO*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnStateChange(SCRIPTSTATE) override { return S_OK; }
  // The engine reports here while Evaluate is inside ParseScriptText or Invoke. The text is only
  // stored; Evaluate picks it up when that call returns a failure.
  HRESULT STDMETHODCALLTYPE OnScriptError(IActiveScriptError* error) override {
    EXCEPINFO info{};
    std::string text = "script error";
    if (SUCCEEDED(error->GetExceptionInfo(&info))) {
      // An engine may postpone filling in the texts, so the description is read only after this
      // callback has run.
      if (info.pfnDeferredFillIn != nullptr) info.pfnDeferredFillIn(&info);
      if (std::string description = FromBstr(info.bstrDescription); !description.empty()) text = description;
      // The receiver of an EXCEPINFO owns its three strings. SysFreeString accepts null, so unset
      // ones need no check.
      SysFreeString(info.bstrSource);
      SysFreeString(info.bstrDescription);
      SysFreeString(info.bstrHelpFile);
    }
    DWORD context = 0;
    ULONG line = 0;
    LONG column = 0;
    if (SUCCEEDED(error->GetSourcePosition(&context, &line, &column))) {
      text += fmt::format(" (line {})", line + 1);
    }
    lastError = text;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnEnterScript() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnLeaveScript() override { return S_OK; }

  // Evaluate clears this before loading the PAC script and again before the call, so a message
  // from an earlier step is not reported for a later one. Several errors in one step leave the
  // last.
  std::string lastError;

 private:
  PacHost* host_;
};

// Owns one reference and releases it at scope end. It never calls AddRef, so it must be filled by
// calls that hand over a reference, and it cannot be copied, since two owners would release twice.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (pointer_ != nullptr) pointer_->Release();
  }
  T* operator->() const { return pointer_; }
  T* get() const { return pointer_; }
  // Gives the raw address to a COM call. Use it only while the pointer is still null: an older
  // pointer would be overwritten without being released.
  T** out() { return &pointer_; }
  void** outVoid() { return reinterpret_cast<void**>(&pointer_); }

 private:
  T* pointer_ = nullptr;
};

// COM for the calling thread, as long as the evaluation lasts. A thread that already has
// another apartment keeps it: the engine works in either.
class ComScope {
 public:
  // Asks for the multithreaded apartment. If the thread has already joined a different kind, this
  // fails with RPC_E_CHANGED_MODE and changes nothing.
  ComScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    // Each successful CoInitializeEx, including S_FALSE on an already initialised thread, needs
    // its own CoUninitialize. After RPC_E_CHANGED_MODE there is nothing to undo, and an extra call
    // would unbalance the thread's owner.
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT result_;
};

// Sockets for the host object's name resolution, once per process.
bool StartSockets() {
  // A static local is initialised once even when several threads arrive together; later calls
  // return the stored outcome and do not try again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// The cast prevents a failing, hence negative, HRESULT from being printed with a minus sign:
// E_FAIL gives "error 0x80004005".
std::string HresultText(HRESULT result) { return fmt::format("error 0x{:08x}", static_cast<uint32_t>(result)); }

// An engine with the standard functions and the script loaded; `call`, when given, is
// evaluated as FindProxyForURL(url, host).
struct Call {
  std::string url;
  std::string host;
};

// The error text tells the stage: "cannot start the PAC interpreter" up to the prelude, "invalid
// PAC script" for loading the script, "FindProxyForURL failed" for the call. The order of the
// locals matters, since they are destroyed in reverse: interfaces first, then Close, the engine's
// release, the site, the host object and finally COM.
Result<std::string> Evaluate(const std::string& script, const Call* call) {
  ComScope com;
  if (!com.usable()) return Errorf("cannot start the PAC interpreter: COM is not available");
  // The result is not checked: without sockets the lookups fail, so dnsResolve answers null and
  // myIpAddress the loopback address, while scripts that need neither still work.
  StartSockets();
  PacHost host;
  PacSite site(&host);

  CLSID jscript;
  if (HRESULT hr = CLSIDFromProgID(L"JScript", &jscript); FAILED(hr)) {
    return Errorf("cannot start the PAC interpreter: no JScript engine ({})", HresultText(hr));
  }
  ComPtr<IActiveScript> engine;
  if (HRESULT hr = CoCreateInstance(jscript, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IActiveScript),
                                    engine.outVoid());
      FAILED(hr)) {
    return Errorf("cannot start the PAC interpreter: {}", HresultText(hr));
  }
  // Closes the engine whatever happens next: it holds the site and the host object.
  struct Closer {
    // A borrowed pointer: the ComPtr declared before the closer still holds its reference when
    // Close runs, and releases it afterwards.
    IActiveScript* engine;
    ~Closer() { engine->Close(); }
  } closer{engine.get()};

  ComPtr<IActiveScriptParse64> parser;
  if (HRESULT hr = engine->QueryInterface(__uuidof(IActiveScriptParse64), parser.outVoid()); FAILED(hr)) {
    return Errorf("cannot start the PAC interpreter: {}", HresultText(hr));
  }
  // The newest language the engine offers (String and Array methods of ES5 among them).
  ComPtr<IActiveScriptProperty> properties;
  // Optional: an engine without this interface, or one that refuses the version, goes on with its
  // default language. It is set before InitNew and before any text is parsed.
  if (SUCCEEDED(engine->QueryInterface(__uuidof(IActiveScriptProperty), properties.outVoid()))) {
    VARIANT version;
    VariantInit(&version);
    version.vt = VT_I4;
    version.lVal = SCRIPTLANGUAGEVERSION_5_8;
    properties->SetProperty(SCRIPTPROP_INVOKEVERSIONING, nullptr, &version);
  }
  if (HRESULT hr = parser->InitNew(); FAILED(hr)) {
    return Errorf("cannot start the PAC interpreter: {}", HresultText(hr));
  }
  if (HRESULT hr = engine->SetScriptSite(&site); FAILED(hr)) {
    return Errorf("cannot start the PAC interpreter: {}", HresultText(hr));
  }
  // Makes the object visible as a global name. Its methods do not become globals themselves, so
  // they are reached as members of TolvarPacHost, as the prelude does.
  if (HRESULT hr = engine->AddNamedItem(kHostName, SCRIPTITEM_ISVISIBLE); FAILED(hr)) {
    return Errorf("cannot start the PAC interpreter: {}", HresultText(hr));
  }
  // In the started state, ParseScriptText runs top-level code at once, so the functions exist when
  // it returns.
  if (HRESULT hr = engine->SetScriptState(SCRIPTSTATE_STARTED); FAILED(hr)) {
    return Errorf("cannot start the PAC interpreter: {}", HresultText(hr));
  }
  EXCEPINFO exception{};
  // Loaded before the PAC script so that its functions are there for the script's top-level code.
  // A function of the same name in the script replaces the prelude's.
  if (HRESULT hr = parser->ParseScriptText(kPrelude, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &exception);
      FAILED(hr)) {
    return Errorf("cannot start the PAC interpreter: {}", site.lastError.empty() ? HresultText(hr) : site.lastError);
  }
  std::wstring text = Wide(script);
  site.lastError.clear();
  if (HRESULT hr = parser->ParseScriptText(text.c_str(), nullptr, nullptr, nullptr, 0, 0, 0, nullptr, &exception);
      FAILED(hr)) {
    return Errorf("invalid PAC script: {}", site.lastError.empty() ? HresultText(hr) : site.lastError);
  }
  // For a mere check the work ends here: the script has been parsed and its top-level code has
  // run, but FindProxyForURL has not been called.
  if (call == nullptr) return std::string();

  // The function is called with its arguments as values (an URL never becomes script text),
  // through the prelude's wrapper, which gives its answer as the script's own String() of it.
  ComPtr<IDispatch> global;
  // A null item name asks for the global namespace, where the functions of both texts live.
  if (HRESULT hr = engine->GetScriptDispatch(nullptr, global.out()); FAILED(hr)) {
    return Errorf("FindProxyForURL failed: {}", HresultText(hr));
  }
  LPOLESTR name = const_cast<LPOLESTR>(L"__tolvarFindProxyForURL");
  DISPID id = DISPID_UNKNOWN;
  if (HRESULT hr = global->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id); FAILED(hr)) {
    return Errorf("FindProxyForURL failed: {}", HresultText(hr));
  }
  std::wstring url = Wide(call->url);
  std::wstring hostName = Wide(call->host);
  // Automation passes arguments last to first, so index 0 holds the host and index 1 the URL;
  // swapping them would swap the script's parameters.
  VARIANT arguments[2];  // in reverse order
  VariantInit(&arguments[0]);
  VariantInit(&arguments[1]);
  arguments[0].vt = VT_BSTR;
  arguments[0].bstrVal = SysAllocStringLen(hostName.data(), static_cast<UINT>(hostName.size()));
  arguments[1].vt = VT_BSTR;
  arguments[1].bstrVal = SysAllocStringLen(url.data(), static_cast<UINT>(url.size()));
  DISPPARAMS params{arguments, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO thrown{};
  site.lastError.clear();
  HRESULT hr = global->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, &thrown, nullptr);
  // The argument strings still belong to the caller after Invoke, so they are freed here whether
  // it succeeded or not.
  VariantClear(&arguments[0]);
  VariantClear(&arguments[1]);
  if (FAILED(hr)) {
    // Takes the most specific text available: the exception's description, then what the site
    // recorded, then the bare error code.
    std::string detail = FromBstr(thrown.bstrDescription);
    SysFreeString(thrown.bstrSource);
    SysFreeString(thrown.bstrDescription);
    SysFreeString(thrown.bstrHelpFile);
    if (detail.empty()) detail = site.lastError;
    if (detail.empty()) detail = HresultText(hr);
    VariantClear(&result);
    return Errorf("FindProxyForURL failed: {}", detail);
  }
  // The wrapper's String() turns other return values into text, so a script that returns nothing
  // yields "undefined", not an empty answer.
  std::string answer = result.vt == VT_BSTR ? FromBstr(result.bstrVal) : "";
  VariantClear(&result);
  return answer;
}

}  // namespace

// Runs the script's top-level code in an engine that is then thrown away; only success or the
// error is passed on.
Status CheckPacScript(const std::string& script) {
  RETURN_IF_ERROR(Evaluate(script, nullptr));
  return Ok();
}

// Loads the script afresh for each call, so global variables it sets do not last to the next one.
// The answer is the script's text, not parsed or validated here.
Result<std::string> FindProxyForURL(const std::string& script, const std::string& url,
                                    const std::string& host) {
  Call call{url, host};
  return Evaluate(script, &call);
}

}  // namespace tolvar::network::internal
