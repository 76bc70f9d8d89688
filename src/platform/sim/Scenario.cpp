// Scenarios: the JSON description of the simulated machine, the built-in default machine,
// installation from the environment and the timeline of events.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/Clock.h"
#include "platform/sim/InjectedFaults.h"
#include "platform/sim/Internal.h"
#include "platform/sim/Machine.h"
#include "platform/sim/ScenarioFile.h"
#include "platform/sim/ScenarioLimits.h"
#include "platform/sim/SimKeyboard.h"
#include "platform/sim/SimAudioSources.h"
#include "platform/sim/SimScreenCapture.h"
#include "runtime/LineWriter.h"

namespace kestrix::sim::detail {

using nlohmann::json;
using namespace kestrix::platform;

namespace {

// The built-in machine. buildDefaultLocked uses it alone, and merged() lays a loaded scenario's
// top-level keys over it. A scenario that leaves out "osVersion" or "devices" therefore still
// passes the need() checks in makePlan.
const char* kDefaultScenario = R"({
  "osVersion": "14.5.0",
  "devices": [
    {"name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice", "transport": "bltn",
     "inputChannels": 1, "outputChannels": 0, "nominalRate": 48000,
     "signal": {"kind": "speech"}},
    {"name": "MacBook Pro Speakers", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
     "inputChannels": 0, "outputChannels": 2, "nominalRate": 48000}
  ],
  "processes": [
    {"pid": 4242, "bundleId": "com.example.musicplayer", "runningInput": false, "runningOutput": true,
     "sound": {"kind": "music"}}
  ],
  "permissions": {"microphone": "granted", "screen": "granted", "inputMonitoring": true},
  "displays": [{"id": 1, "width": 1512, "height": 982, "main": true}],
  "clock": {"mode": "realtime"},
  "faults": [],
  "timeline": []
})";

// The only exception type fail throws. loadScenarioJson catches it as a std::exception and hands
// its text back as the error message.
struct Invalid : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The text is made one line at once: it may quote scenario text, and a NUL in it would cut the
// message short.
[[noreturn]] void fail(const std::string& what) { throw Invalid(oneLine(what)); }

// Returns the member under `key` or fails with "<where>: missing "key"". Callers pass a path such
// as "devices[2]" so the message points at the offending entry.
const json& need(const json& o, const char* key, const std::string& where) {
  auto it = o.find(key);
  if (it == o.end()) fail(where + ": missing \"" + key + "\"");
  return *it;
}

// Takes any JSON number, integer or floating, as a double. It refuses non-finite values so later
// range checks and arithmetic always see a finite value.
double number(const json& v, const std::string& where) {
  if (!v.is_number()) fail(where + ": expected a number");
  const double d = v.get<double>();
  if (!std::isfinite(d)) fail(where + ": expected a finite number");
  return d;
}

// A number from `low` to `high`; the message names the range in `range`.
double within(const json& v, double low, double high, const std::string& where, const std::string& range) {
  // Both bounds are inclusive. With low 0 and high 86400, a value of 86400 passes and 86400.5
  // fails.
  const double d = number(v, where);
  if (d < low || d > high) fail(where + ": expected " + range);
  return d;
}

// A sample rate a device can run at.
double rate(const json& v, const std::string& where) {
  // The message spells the bounds out as literal text. A change to limits::kMinRate or
  // limits::kMaxRate needs a matching change to this string.
  return within(v, limits::kMinRate, limits::kMaxRate, where, "a rate from 1000 to 384000");
}

// A delay or a machine time, in seconds.
double seconds(const json& v, const std::string& where) {
  return within(v, 0, limits::kMaxSeconds, where, "0 to 86400 seconds");
}

// The delay of a permission's answer: at most a day; a negative delay answers at once.
double answerDelay(const json& v, const std::string& where) {
  // Unlike seconds(), this accepts negative numbers and clamps them to 0. For example, -5 gives 0
  // and 90000 fails.
  const double d = number(v, where);
  if (d > limits::kMaxSeconds) fail(where + ": expected at most 86400 seconds");
  return std::max(0.0, d);
}

// Only JSON integers pass. A value written as 3.0 parses as a floating number and is refused.
std::int64_t integer(const json& v, const std::string& where) {
  if (!v.is_number_integer()) fail(where + ": expected an integer");
  return v.get<std::int64_t>();
}

// The range is 0 to 64 inclusive. It serves channel counts, per-stream channel counts and bits per
// channel.
std::uint32_t count(const json& v, const std::string& where) {
  const auto n = integer(v, where);
  if (n < 0 || n > 64) fail(where + ": expected 0 to 64");
  return static_cast<std::uint32_t>(n);
}

std::string text(const json& v, const std::string& where) {
  if (!v.is_string()) fail(where + ": expected a string");
  return v.get<std::string>();
}

bool boolean(const json& v, const std::string& where) {
  if (!v.is_boolean()) fail(where + ": expected true or false");
  return v.get<bool>();
}

// A four-character code given as a 4-character string or an integer.
std::uint32_t code(const json& v, const std::string& where) {
  // Packs the four bytes big-endian, with the first character in the top byte: "bltn" gives
  // 'b'<<24 | 'l'<<16 | 't'<<8 | 'n'. Each byte goes through unsigned char so a high-bit character
  // cannot sign-extend. size() counts bytes, so a multibyte UTF-8 character uses up several of the
  // four.
  if (v.is_string()) {
    const auto s = v.get<std::string>();
    if (s.size() != 4) fail(where + ": expected a four-character code");
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
  }
  // An integer is taken as the 32-bit code itself and must lie in 0 to 0xFFFFFFFF.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || n > 0xFFFFFFFFLL) fail(where + ": code out of range");
    return static_cast<std::uint32_t>(n);
  }
  // fail is [[noreturn]], so falling off the end after this is not reachable.
  fail(where + ": expected a four-character code");
}

// A status: a signed integer or a four-character code.
OSStatus statusValue(const json& v, const std::string& where) {
  // An integer status may be negative but must fit in 32 signed bits. A string goes through
  // code(), and its unsigned value is reinterpreted as an OSStatus.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) fail(where + ": status out of range");
    return static_cast<OSStatus>(n);
  }
  return static_cast<OSStatus>(code(v, where));
}

// An explicit streams array wins over the channel count. A channel count of 0 gives no streams, n
// > 0 gives one stream of n channels, and neither key gives an empty list. Each entry is limited
// to 64 here; deviceSpec checks the total.
std::vector<std::uint32_t> streams(const json& d, const char* streamsKey, const char* channelsKey,
                                   const std::string& where) {
  std::vector<std::uint32_t> out;
  if (auto it = d.find(streamsKey); it != d.end()) {
    if (!it->is_array()) fail(where + "." + streamsKey + ": expected an array");
    for (const auto& c : *it) out.push_back(count(c, where + "." + streamsKey));
  } else if (auto ch = d.find(channelsKey); ch != d.end()) {
    const auto n = count(*ch, where + "." + channelsKey);
    if (n > 0) out.push_back(n);
  }
  return out;
}

// Builds a packed format, filling each missing field from a fallback: sampleRate from `rate`,
// formatID from linear PCM, channels from `channels` and bits from 32. Float defaults to true only
// for 32 bits. Example: {"bitsPerChannel": 16} with 2 channels gives signed integer samples and
// 2*16/8 = 4 bytes per frame and per packet.
AudioStreamBasicDescription format(const json& f, double rate, std::uint32_t channels, const std::string& where) {
  if (!f.is_object()) fail(where + ": expected an object");
  AudioStreamBasicDescription d;
  // The name is qualified because the parameter `rate` hides the function of the same name.
  d.mSampleRate = f.contains("sampleRate") ? sim::detail::rate(f["sampleRate"], where + ".sampleRate") : rate;
  d.mFormatID = f.contains("formatID") ? code(f["formatID"], where + ".formatID") : kAudioFormatLinearPCM;
  const auto ch = f.contains("channels") ? count(f["channels"], where + ".channels") : channels;
  const auto bits = f.contains("bitsPerChannel") ? count(f["bitsPerChannel"], where + ".bitsPerChannel") : 32U;
  const bool isFloat = f.contains("float") ? boolean(f["float"], where + ".float") : bits == 32;
  d.mFormatFlags = (isFloat ? kAudioFormatFlagIsFloat : kAudioFormatFlagIsSignedInteger) | kAudioFormatFlagIsPacked;
  d.mChannelsPerFrame = ch;
  d.mBitsPerChannel = bits;
  // One frame per packet, which is why bytes per packet equals bytes per frame below.
  d.mFramesPerPacket = 1;
  d.mBytesPerFrame = ch * bits / 8;
  d.mBytesPerPacket = d.mBytesPerFrame;
  return d;
}

// A signal or sound, kept as its text; its numbers are checked now, the rest when it is heard.
std::string signalText(const json& v, const std::string& where) {
  // dump() stores the value as compact JSON text. signalRangeProblem returns a message only when a
  // number in it is out of range.
  std::string textValue = v.dump();
  if (auto problem = signalRangeProblem(textValue)) fail(where + ": " + *problem);
  return textValue;
}

// Frames per cycle: one size, or sizes taken in turn, which average at least 16 frames.
std::vector<std::uint32_t> framePattern(const json& v, const std::string& where) {
  std::vector<std::uint32_t> sizes;
  auto one = [&](const json& n, const std::string& at) {
    const auto frames = integer(n, at);
    if (frames < limits::kMinFrames || frames > limits::kMaxFrames) fail(at + ": expected 1 to 65536");
    sizes.push_back(static_cast<std::uint32_t>(frames));
  };
  if (v.is_array()) {
    // An array needs 1 to 1024 entries. Each entry's index goes into its own error path, e.g.
    // "bufferFrames[3]".
    if (v.empty() || v.size() > 1024) fail(where + ": expected 1 to 1024 sizes");
    for (std::size_t i = 0; i < v.size(); ++i) one(v[i], where + "[" + std::to_string(i) + "]");
  } else {
    one(v, where);
  }
  double total = 0;
  for (const auto frames : sizes) total += frames;
  // The mean is checked as total < minimum * count, so no division is needed. [8, 24] totals 32 =
  // 16*2 and passes, while [8, 16] totals 24 < 32 and fails. The message states 16 as literal
  // text.
  if (total < limits::kMinMeanFrames * static_cast<double>(sizes.size())) {
    fail(where + ": expected sizes that average at least 16 frames");
  }
  return sizes;
}

// Only "name" and "uid" are required; every other field keeps the DeviceSpec default when absent.
// The streams are read before the formats so a format's default channel count is the direction's
// total. For the same reason nominalRate is read before the formats so their default sample rate
// is the device rate.
DeviceSpec deviceSpec(const json& d, const std::string& where) {
  if (!d.is_object()) fail(where + ": expected an object");
  DeviceSpec device;
  device.name = text(need(d, "name", where), where + ".name");
  device.uid = text(need(d, "uid", where), where + ".uid");
  if (d.contains("transport")) device.transport = code(d["transport"], where + ".transport");
  device.inputStreams = streams(d, "inputStreams", "inputChannels", where);
  device.outputStreams = streams(d, "outputStreams", "outputChannels", where);
  // This caps the totals across all streams. inputStreams [40, 40] passes the per-entry check of
  // count() but totals 80 and fails here.
  if (device.inputChannels() > limits::kMaxChannels || device.outputChannels() > limits::kMaxChannels) {
    fail(where + ": expected at most 64 channels in each direction");
  }
  if (d.contains("nominalRate")) device.nominalRate = rate(d["nominalRate"], where + ".nominalRate");
  if (d.contains("inputStreamFormat")) {
    device.inputFormat = format(d["inputStreamFormat"], device.nominalRate, device.inputChannels(), where + ".inputStreamFormat");
  }
  if (d.contains("streamFormat")) {
    device.outputFormat = format(d["streamFormat"], device.nominalRate, device.outputChannels(), where + ".streamFormat");
  }
  if (d.contains("bufferFrames")) {
    // The first size becomes bufferFrames. A one-size pattern is then cleared, so an empty
    // bufferFramePattern means a fixed size. tapBufferFrames below is kept as given, even with a
    // single entry.
    device.bufferFramePattern = framePattern(d["bufferFrames"], where + ".bufferFrames");
    device.bufferFrames = device.bufferFramePattern.front();
    if (device.bufferFramePattern.size() == 1) device.bufferFramePattern.clear();
  }
  if (d.contains("tapBufferFrames")) device.tapBufferFrames = framePattern(d["tapBufferFrames"], where + ".tapBufferFrames");
  if (d.contains("shortLastCycle")) device.shortLastCycle = boolean(d["shortLastCycle"], where + ".shortLastCycle");
  if (d.contains("clockSkewPpm")) {
    device.clockSkewPpm =
        within(d["clockSkewPpm"], -limits::kMaxSkewPpm, limits::kMaxSkewPpm, where + ".clockSkewPpm", "-100000 to 100000");
  }
  if (d.contains("startLatency")) device.startLatency = seconds(d["startLatency"], where + ".startLatency");
  if (d.contains("signal")) device.signalJson = signalText(d["signal"], where + ".signal");
  if (d.contains("defaultInputDelay")) {
    const auto& v = d["defaultInputDelay"];
    // Only the exact string "never" is special. The explicit negative check comes before seconds()
    // so a negative value gets this message rather than the range message.
    if (v.is_string() && v.get<std::string>() == "never") {
      device.defaultInputNeverTakesEffect = true;
    } else {
      if (!v.is_number() || v.get<double>() < 0) fail(where + ".defaultInputDelay: expected 0 or more, or \"never\"");
      device.defaultInputDelay = seconds(v, where + ".defaultInputDelay");
    }
  }
  return device;
}

// "pid" is required and must fit in 32 signed bits. A null bundleId or inputDevice is treated the
// same as a missing one.
ProcessSpec processSpec(const json& p, const std::string& where) {
  if (!p.is_object()) fail(where + ": expected an object");
  ProcessSpec process;
  const auto pid = integer(need(p, "pid", where), where + ".pid");
  if (pid < INT32_MIN || pid > INT32_MAX) fail(where + ".pid: out of range");
  process.pid = static_cast<std::int32_t>(pid);
  if (p.contains("bundleId") && !p["bundleId"].is_null()) process.bundleId = text(p["bundleId"], where + ".bundleId");
  if (p.contains("runningInput")) process.runningInput = boolean(p["runningInput"], where + ".runningInput");
  if (p.contains("runningOutput")) process.runningOutput = boolean(p["runningOutput"], where + ".runningOutput");
  if (p.contains("inputDevice") && !p["inputDevice"].is_null()) {
    process.inputDevice = text(p["inputDevice"], where + ".inputDevice");
  }
  if (p.contains("sound")) process.soundJson = signalText(p["sound"], where + ".sound");
  return process;
}

MicrophonePermission microphone(const json& v, const std::string& where) {
  MicrophonePermission m;
  // A bare value or the object's "status" may be an integer, passed through as long as it fits in
  // 32 bits, or a word mapped to 0 to 3. "authorized" is another spelling of "granted".
  // setPermissionLocked writes 3 and 2, the same values as "granted" and "denied" here.
  auto statusOf = [&](const json& s) -> int {
    if (s.is_number_integer()) {
      const auto n = s.get<std::int64_t>();
      if (n < INT32_MIN || n > INT32_MAX) fail(where + ": status out of range");
      return static_cast<int>(n);
    }
    const auto word = text(s, where);
    if (word == "notDetermined") return 0;
    if (word == "restricted") return 1;
    if (word == "denied") return 2;
    if (word == "granted" || word == "authorized") return 3;
    fail(where + ": unknown status \"" + word + "\"");
  };
  // In object form, fields left out keep their MicrophonePermission defaults. A non-object value
  // is read as the status alone.
  if (v.is_object()) {
    if (v.contains("status")) m.status = statusOf(v["status"]);
    if (v.contains("answer")) m.answer = boolean(v["answer"], where + ".answer");
    if (v.contains("delay")) m.delay = answerDelay(v["delay"], where + ".delay");
    if (v.contains("answerTwice")) m.answerTwice = boolean(v["answerTwice"], where + ".answerTwice");
  } else {
    m.status = statusOf(v);
  }
  return m;
}

ScreenPermission screen(const json& v, const std::string& where) {
  ScreenPermission sp;
  // "denied" is accepted as another word for "declined". Unknown words fail, and fail's
  // [[noreturn]] leaves the lambda without a value.
  auto resultOf = [&](const json& r) {
    const auto word = text(r, where);
    if (word == "granted") return ScreenPermission::Result::granted;
    if (word == "declined" || word == "denied") return ScreenPermission::Result::declined;
    if (word == "error") return ScreenPermission::Result::error;
    fail(where + ": unknown result \"" + word + "\"");
  };
  if (v.is_object()) {
    if (v.contains("result")) sp.result = resultOf(v["result"]);
    if (v.contains("errorCode")) sp.errorCode = integer(v["errorCode"], where + ".errorCode");
    if (v.contains("errorDescription")) sp.errorDescription = text(v["errorDescription"], where + ".errorDescription");
    if (v.contains("delay")) sp.delay = answerDelay(v["delay"], where + ".delay");
  } else {
    sp.result = resultOf(v);
  }
  return sp;
}

InputMonitoringPermission inputMonitoring(const json& v, const std::string& where) {
  InputMonitoringPermission im;
  // Takes either a bare boolean for "granted" or an object whose missing fields keep their
  // defaults.
  if (v.is_object()) {
    if (v.contains("granted")) im.granted = boolean(v["granted"], where + ".granted");
    if (v.contains("answer")) im.answer = boolean(v["answer"], where + ".answer");
    if (v.contains("delay")) im.delay = answerDelay(v["delay"], where + ".delay");
  } else {
    im.granted = boolean(v, where);
  }
  return im;
}

Operation operation(const json& v, const std::string& where) {
  // The operation names are exact and case-sensitive; any other word fails.
  const auto word = text(v, where);
  if (word == "size") return Operation::size;
  if (word == "get") return Operation::get;
  if (word == "set") return Operation::set;
  if (word == "addListener") return Operation::addListener;
  if (word == "removeListener") return Operation::removeListener;
  if (word == "unitGet") return Operation::unitGet;
  fail(where + ": unknown operation \"" + word + "\"");
}

// An object reference: "system", "tap" or "aggregate" (any process tap or aggregate device),
// a device UID or a numeric id.
struct ObjectRef {
  std::optional<AudioObjectID> id;
  std::optional<ObjectKind> kind;
  std::string uid;
};

ObjectRef objectRef(const json& v, const std::string& where) {
  ObjectRef r;
  // The three reserved words are checked before a string is taken as a UID. A device whose UID is
  // "system", "tap" or "aggregate" therefore cannot be named by UID. Numeric ids must lie in 0 to
  // 0xFFFFFFFF.
  if (v.is_string()) {
    if (v.get<std::string>() == "system") {
      r.id = kAudioObjectSystemObject;
    } else if (v.get<std::string>() == "tap") {
      r.kind = ObjectKind::tap;
    } else if (v.get<std::string>() == "aggregate") {
      r.kind = ObjectKind::aggregateDevice;
    } else {
      r.uid = v.get<std::string>();
    }
  } else {
    const auto n = integer(v, where);
    if (n < 0 || n > 0xFFFFFFFFLL) fail(where + ": id out of range");
    r.id = static_cast<AudioObjectID>(n);
  }
  return r;
}

// The object reference is kept unresolved so that a UID is looked up only when addFaultLocked adds
// the fault to State.
struct FaultPlan {
  Fault fault;
  std::optional<ObjectRef> object;
};

// A property fault; with `matchOnly` (a call a timeline entry waits for) it needs no effect.
FaultPlan faultPlan(const json& f, const std::string& where, bool matchOnly = false) {
  if (!f.is_object()) fail(where + ": expected an object");
  FaultPlan p;
  if (f.contains("object")) p.object = objectRef(f["object"], where + ".object");
  if (f.contains("selector")) p.fault.selector = code(f["selector"], where + ".selector");
  if (f.contains("scope")) p.fault.scope = code(f["scope"], where + ".scope");
  // "property" is another name for "selector" and is used only when "selector" is absent.
  if (f.contains("property") && !f.contains("selector")) p.fault.selector = code(f["property"], where + ".property");
  p.fault.operation = operation(need(f, "operation", where), where + ".operation");
  if (f.contains("status")) p.fault.status = statusValue(f["status"], where + ".status");
  if (f.contains("reportedSize")) {
    const auto n = integer(f["reportedSize"], where + ".reportedSize");
    if (n < 0 || n > 0xFFFFFFFFLL) fail(where + ".reportedSize: out of range");
    p.fault.reportedSize = static_cast<std::uint32_t>(n);
  }
  if (f.contains("deliveredBytes")) {
    const auto n = integer(f["deliveredBytes"], where + ".deliveredBytes");
    if (n < 0 || n > 0xFFFFFFFFLL) fail(where + ".deliveredBytes: out of range");
    p.fault.deliveredBytes = static_cast<std::uint32_t>(n);
  }
  if (f.contains("delay")) {
    // A delay is allowed only on set operations and is limited to 0 to 86400 seconds.
    if (p.fault.operation != Operation::set) fail(where + ".delay: only set calls can be delayed");
    p.fault.delay = seconds(f["delay"], where + ".delay");
  }
  // In match-only mode the entry only selects calls, so none of the effect fields is required.
  if (!matchOnly && !p.fault.status && !p.fault.reportedSize && !p.fault.deliveredBytes && !p.fault.delay) {
    fail(where + ": needs \"status\", \"reportedSize\", \"deliveredBytes\" or \"delay\"");
  }
  countedFields(f, where, p.fault.times, p.fault.fromCall);
  return p;
}

// Declared ahead because addFaultLocked needs it; the definition follows makePlan.
std::optional<AudioObjectID> idOfUID(const State& s, const std::string& uid);

// Adds a property fault; a device named by UID is looked up now (lock held).
void addFaultLocked(State& s, const FaultPlan& fp) {
  // The object is resolved in one of three ways. A numeric id is used directly. A kind alone
  // copies the kind and leaves `object` unset so the fault matches any tap or aggregate. A UID is
  // looked up among the current devices, and an unknown UID becomes 0.
  Fault f = fp.fault;
  if (fp.object) {
    f.objectKind = fp.object->kind;
    if (fp.object->id) {
      f.object = *fp.object->id;
    } else if (!fp.object->kind) {
      f.object = idOfUID(s, fp.object->uid).value_or(0);
    }
  }
  s.faults.push_back(FaultState{f, 0, 0});
}

// Runs `action` once, right after the property call `when` describes (lock held).
void addTriggerLocked(State& s, const FaultPlan& when, std::function<void()> action) {
  // Works on a copy so the caller's plan keeps its own count. The action is attached through
  // back(), which relies on addFaultLocked appending exactly one entry.
  FaultPlan plan = when;
  plan.fault.times = 1;
  addFaultLocked(s, plan);
  s.faults.back().then = std::move(action);
}

// Which fields matter depends on `event`. When `input` is set, runTimelineEvent runs it instead of
// its own dispatch.
struct TimelineEvent {
  double at = 0;
  std::string event;
  DeviceSpec device;
  std::string uid;  // "" with hasDevice false: none
  bool none = false;
  std::string permission;
  double seconds = 0;
  double rate = 0;                          // setNominalRate
  bool inputScope = true;                   // setStreamFormat: which direction
  std::optional<json> format;               // setStreamFormat: the format (checked when parsed)
  std::function<void()> input;  // keyboard, mouse and event-tap entries (SimKeyboard.h)
  // What the entry names, checked against the whole scenario once it is read.
  std::vector<std::string> namedDevices;
  std::optional<std::int32_t> namedProcess;
  // Instead of `at`: the entry runs once this call has been made (a property call, or a call
  // of another fault point).
  std::optional<FaultPlan> afterProperty;
  std::optional<InjectedFault> afterCall;
};

// The call an entry with "after" waits for: {"operation", ... the fields that select calls in
// a fault ..., "from": k (the k-th such call, default 1)}.
void afterCallOf(const json& e, TimelineEvent& t, const std::string& where) {
  const auto& after = need(e, "after", where);
  if (!after.is_object()) fail(where + ".after: expected an object");
  // A call to another fault point is tried first. Only when injectedFault yields nothing is the
  // object read as a match-only property fault. A UID it names is recorded so checkTimelineNames
  // can verify it.
  if (auto call = injectedFault(after, where + ".after", true)) {
    t.afterCall = *call;
    return;
  }
  t.afterProperty = faultPlan(after, where + ".after", true);
  const auto& object = t.afterProperty->object;
  if (object && !object->id && !object->kind) t.namedDevices.push_back(object->uid);
}

// A fault added while the machine runs: {"at", "event": "addFault", "fault": {fault}}.
std::optional<std::function<void()>> faultTimelineAction(const json& e, TimelineEvent& t, const std::string& where) {
  // Other events return nullopt so the dispatch chain in timelineEvent goes on to its next
  // handler.
  if (t.event != "addFault") return std::nullopt;
  const auto& f = need(e, "fault", where);
  if (auto injected = injectedFault(f, where + ".fault")) {
    // The parsed fault is captured by value, so the action does not depend on the JSON after
    // parsing.
    return std::function<void()>([fault = *injected] { addInjectedFaults({fault}); });
  }
  const FaultPlan plan = faultPlan(f, where + ".fault");
  // A UID-named object is checked later against the whole scenario. It is still resolved against
  // the devices present when the action runs.
  if (plan.object && !plan.object->id && !plan.object->kind) t.namedDevices.push_back(plan.object->uid);
  // The action takes the machine's lock itself, because runTimelineEvent runs `input` actions
  // without holding it.
  return std::function<void()>([plan] {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    addFaultLocked(s, plan);
  });
}

// A process starts or stops taking input: {"at", "event": "startProcessInput" | "stopProcessInput",
// "pid": n, "device": uid (optional: the device it records from from then on)}.
std::optional<std::function<void()>> processTimelineAction(const json& e, TimelineEvent& t, const std::string& where) {
  // Handles both start and stop. The pid must name a process in "processes", which
  // checkTimelineNames enforces. An optional "device" must be a known UID.
  if (t.event != "startProcessInput" && t.event != "stopProcessInput") return std::nullopt;
  const auto pid = integer(need(e, "pid", where), where + ".pid");
  if (pid < INT32_MIN || pid > INT32_MAX) fail(where + ".pid: out of range");
  t.namedProcess = static_cast<std::int32_t>(pid);
  std::optional<std::string> device;
  if (e.contains("device")) {
    device = text(e["device"], where + ".device");
    t.namedDevices.push_back(*device);
  }
  const bool running = t.event == "startProcessInput";
  // The pid, device and direction are captured by value. The lock is taken only when the action
  // runs.
  return std::function<void()>([pid = *t.namedProcess, device, running] {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    setProcessInputLocked(s, pid, running, device);
  });
}

TimelineEvent timelineEvent(const json& e, const std::string& where) {
  if (!e.is_object()) fail(where + ": expected an object");
  TimelineEvent t;
  // Each entry needs exactly one of "at" or "after". "at" is an offset in 0 to 86400 seconds from
  // the moment the plan is applied.
  if (e.contains("after")) {
    if (e.contains("at")) fail(where + ": expected \"at\" or \"after\", not both");
    afterCallOf(e, t, where);
  } else {
    t.at = seconds(need(e, "at", where), where + ".at");
  }
  t.event = text(need(e, "event", where), where + ".event");
  if (t.event == "addDevice") {
    t.device = deviceSpec(need(e, "device", where), where + ".device");
  } else if (t.event == "removeDevice") {
    t.uid = text(need(e, "device", where), where + ".device");
  } else if (t.event == "setDefaultInput" || t.event == "setDefaultOutput" || t.event == "setDefaultSystemOutput") {
    const auto& d = need(e, "device", where);
    if (d.is_null()) {
      t.none = true;
    } else {
      t.uid = text(d, where + ".device");
    }
  } else if (t.event == "grantPermission" || t.event == "revokePermission") {
    t.permission = text(need(e, "permission", where), where + ".permission");
    if (t.permission != "microphone" && t.permission != "screen" && t.permission != "inputMonitoring") {
      fail(where + ".permission: expected microphone, screen or inputMonitoring");
    }
  } else if (t.event == "stepWallClock") {
    // Any finite number, negative ones included, is accepted here.
    t.seconds = number(need(e, "seconds", where), where + ".seconds");
  } else if (t.event == "setNominalRate") {
    t.uid = text(need(e, "device", where), where + ".device");
    t.rate = rate(need(e, "rate", where), where + ".rate");
  } else if (t.event == "setStreamFormat") {
    t.uid = text(need(e, "device", where), where + ".device");
    // The scope defaults to input when absent.
    const auto scope = e.contains("scope") ? text(e["scope"], where + ".scope") : std::string("input");
    if (scope != "input" && scope != "output") fail(where + ".scope: expected input or output");
    t.inputScope = scope == "input";
    const auto& f = need(e, "format", where);
    // The format is checked now with a rate of 48000 and one channel for any fields it leaves out.
    // Only the raw JSON is kept, and runTimelineEvent rebuilds the format from the device's values
    // at run time.
    const auto checked = format(f, 48000.0, 1, where + ".format");
    // Because the default channel count here is 1, this fails only when "channels" is given
    // explicitly as 0.
    if (checked.mChannelsPerFrame == 0) fail(where + ".format: expected at least one channel");
    t.format = f;
  } else if (auto input = inputTimelineAction(e, t.event, where)) {
    t.input = std::move(*input);
  } else if (auto sound = soundTimelineAction(e, t.event, where)) {
    t.input = std::move(*sound);
  } else if (auto capture = screenCaptureTimelineAction(e, t.event, where)) {
    t.input = std::move(*capture);
  } else if (auto fault = faultTimelineAction(e, t, where)) {
    t.input = std::move(*fault);
  } else if (auto process = processTimelineAction(e, t, where)) {
    t.input = std::move(*process);
  } else {
    fail(where + ".event: unknown event \"" + t.event + "\"");
  }
  return t;
}

// The fully checked scenario. It is built before the machine's lock is taken, so an invalid
// scenario leaves the running machine untouched. In the three default fields, an empty outer
// optional means the key was absent and a default is picked. An empty inner optional means null,
// that is no device; otherwise it holds a UID.
struct Plan {
  std::int64_t osMajor = 14, osMinor = 5, osPatch = 0;
  std::optional<std::int32_t> pid;
  std::vector<DeviceSpec> devices;
  std::optional<std::optional<std::string>> defaultInput, defaultOutput, defaultSystemOutput;
  std::vector<ProcessSpec> processes;
  MicrophonePermission microphone;
  ScreenPermission screen;
  InputMonitoringPermission inputMonitoring;
  std::vector<Display> displays;
  DisplayID mainDisplay = 0;
  std::vector<FaultPlan> faults;
  std::vector<InjectedFault> injectedFaults;
  ClockMode clockMode = ClockMode::realtime;
  double clockFactor = 1.0;
  bool orderedDevices = false;
  std::optional<std::vector<std::uint32_t>> screenCaptureFrames;
  bool screenCaptureShortLast = false;
  double screenCaptureStopDelay = 0.0;
  std::optional<double> wallClockStart;
  std::vector<TimelineEvent> timeline;
};

// True for a device present from the start or added by any "addDevice" timeline entry, whenever
// that entry runs.
bool hasDevice(const Plan& plan, const std::string& uid) {
  for (const auto& d : plan.devices) {
    if (d.uid == uid) return true;
  }
  for (const auto& e : plan.timeline) {
    if (e.event == "addDevice" && e.device.uid == uid) return true;
  }
  return false;
}

// One entry of "faults": a property fault or a fault of another call.
void planFault(Plan& plan, const json& f, const std::string& where) {
  if (auto injected = injectedFault(f, where)) {
    plan.injectedFaults.push_back(*injected);
    return;
  }
  auto fp = faultPlan(f, where);
  // At this point makePlan has not read the timeline yet, so hasDevice here matches only the
  // starting devices.
  if (fp.object && !fp.object->id && !fp.object->kind && !hasDevice(plan, fp.object->uid)) {
    fail(where + ".object: no device with UID \"" + fp.object->uid + "\"");
  }
  plan.faults.push_back(fp);
}

// The devices and processes that timeline entries name exist in the scenario.
void checkTimelineNames(const Plan& plan) {
  // Runs once the whole timeline is parsed, so a UID may refer to a device that another entry
  // adds, before or after this one.
  for (std::size_t i = 0; i < plan.timeline.size(); ++i) {
    const auto& e = plan.timeline[i];
    const std::string where = "timeline[" + std::to_string(i) + "]";
    for (const auto& uid : e.namedDevices) {
      if (!hasDevice(plan, uid)) fail(where + ": no device with UID \"" + uid + "\"");
    }
    if (e.namedProcess) {
      bool found = false;
      for (const auto& p : plan.processes) found = found || p.pid == *e.namedProcess;
      if (!found) fail(where + ": no process with pid " + std::to_string(*e.namedProcess));
    }
  }
}

// Absent gives nullopt, null gives an empty inner optional, and a UID must name one of the
// starting devices. Devices added by the timeline do not count here.
std::optional<std::optional<std::string>> defaultRef(const json& top, const char* key, const Plan& plan) {
  auto it = top.find(key);
  if (it == top.end()) return std::nullopt;
  if (it->is_null()) return std::optional<std::string>{};
  const auto uid = text(*it, key);
  bool found = false;
  for (const auto& d : plan.devices) found = found || d.uid == uid;
  if (!found) fail(std::string(key) + ": no device with UID \"" + uid + "\"");
  return std::optional<std::string>{uid};
}

Plan makePlan(const json& top) {
  if (!top.is_object()) fail("the scenario must be a JSON object");
  Plan plan;
  {
    const auto v = text(need(top, "osVersion", "scenario"), "osVersion");
    std::int64_t parts[3] = {0, 0, 0};
    int n = 0;
    std::size_t pos = 0;
    while (pos <= v.size() && n < 3) {
      const auto dot = v.find('.', pos);
      const auto piece = v.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
      if (piece.empty() || piece.size() > 6 || piece.find_first_not_of("0123456789") != std::string::npos) {
        fail("osVersion: expected major.minor or major.minor.patch");
      }
      parts[n++] = std::stoll(piece);
      if (dot == std::string::npos) {
        pos = std::string::npos;
        break;
      }
      pos = dot + 1;
    }
    if (n < 2 || pos != std::string::npos) fail("osVersion: expected major.minor or major.minor.patch");
    plan.osMajor = parts[0];
    plan.osMinor = parts[1];
    plan.osPatch = parts[2];
  }
  if (top.contains("pid")) {
    const auto p = integer(top["pid"], "pid");
    // The scenario's own pid must be at least 1. It replaces the state's pid only when given.
    if (p < 1 || p > INT32_MAX) fail("pid: out of range");
    plan.pid = static_cast<std::int32_t>(p);
  }
  const auto& devices = need(top, "devices", "scenario");
  if (!devices.is_array()) fail("devices: expected an array");
  for (std::size_t i = 0; i < devices.size(); ++i) {
    plan.devices.push_back(deviceSpec(devices[i], "devices[" + std::to_string(i) + "]"));
  }
  // These run after the devices are parsed because defaultRef searches plan.devices.
  plan.defaultInput = defaultRef(top, "defaultInput", plan);
  plan.defaultOutput = defaultRef(top, "defaultOutput", plan);
  plan.defaultSystemOutput = defaultRef(top, "defaultSystemOutput", plan);
  if (top.contains("processes")) {
    const auto& ps = top["processes"];
    if (!ps.is_array()) fail("processes: expected an array");
    for (std::size_t i = 0; i < ps.size(); ++i) {
      plan.processes.push_back(processSpec(ps[i], "processes[" + std::to_string(i) + "]"));
    }
  }
  if (top.contains("permissions")) {
    const auto& p = top["permissions"];
    if (!p.is_object()) fail("permissions: expected an object");
    if (p.contains("microphone")) plan.microphone = microphone(p["microphone"], "permissions.microphone");
    if (p.contains("screen")) plan.screen = screen(p["screen"], "permissions.screen");
    if (p.contains("inputMonitoring")) {
      plan.inputMonitoring = inputMonitoring(p["inputMonitoring"], "permissions.inputMonitoring");
    }
  }
  if (top.contains("displays")) {
    const auto& ds = top["displays"];
    if (!ds.is_array()) fail("displays: expected an array");
    for (std::size_t i = 0; i < ds.size(); ++i) {
      const std::string where = "displays[" + std::to_string(i) + "]";
      const auto& d = ds[i];
      if (!d.is_object()) fail(where + ": expected an object");
      Display display;
      const auto id = integer(need(d, "id", where), where + ".id");
      if (id < 0 || id > 0xFFFFFFFFLL) fail(where + ".id: out of range");
      display.displayID = static_cast<DisplayID>(id);
      // Width and height default to 1920 by 1080 when absent.
      display.width = d.contains("width") ? integer(d["width"], where + ".width") : 1920;
      display.height = d.contains("height") ? integer(d["height"], where + ".height") : 1080;
      const bool main = d.contains("main") && boolean(d["main"], where + ".main");
      // The first display is main until one says "main": true, and every later main display
      // replaces the choice. With displays 1, 2 (main) and 3 (main), display 3 is main.
      if (main || plan.displays.empty()) plan.mainDisplay = display.displayID;
      plan.displays.push_back(display);
    }
  }
  if (top.contains("faults")) {
    const auto& fs = top["faults"];
    if (!fs.is_array()) fail("faults: expected an array");
    // Faults are read before the timeline, so planFault's hasDevice sees only the starting
    // devices.
    for (std::size_t i = 0; i < fs.size(); ++i) planFault(plan, fs[i], "faults[" + std::to_string(i) + "]");
  }
  if (top.contains("captureFaults")) {
    // Each entry captureFaults returns is added to the same list as the other injected faults.
    for (auto& f : captureFaults(top["captureFaults"], "captureFaults")) plan.injectedFaults.push_back(f);
  }
  if (top.contains("clock")) {
    const auto& c = top["clock"];
    if (!c.is_object()) fail("clock: expected an object");
    if (c.contains("mode")) {
      const auto mode = text(c["mode"], "clock.mode");
      if (mode == "realtime") {
        plan.clockMode = ClockMode::realtime;
      } else if (mode == "accelerated") {
        plan.clockMode = ClockMode::accelerated;
      } else if (mode == "unpaced") {
        plan.clockMode = ClockMode::unpaced;
      } else {
        fail("clock.mode: expected realtime, accelerated or unpaced");
      }
    }
    if (c.contains("factor")) {
      plan.clockFactor = number(c["factor"], "clock.factor");
      // The factor must be above 0 and no more than limits::kMaxClockFactor; the message states
      // the limit as 1000.
      if (plan.clockFactor <= 0 || plan.clockFactor > limits::kMaxClockFactor) {
        fail("clock.factor: expected a number above 0, at most 1000");
      }
    }
    if (c.contains("wallClockStart")) plan.wallClockStart = number(c["wallClockStart"], "clock.wallClockStart");
    if (c.contains("ordered")) plan.orderedDevices = boolean(c["ordered"], "clock.ordered");
  }
  if (top.contains("screenCaptureAudio")) {
    const auto& a = top["screenCaptureAudio"];
    if (!a.is_object()) fail("screenCaptureAudio: expected an object");
    // Each field is optional. bufferFrames uses the same size rules as a device's buffer sizes.
    if (a.contains("bufferFrames")) plan.screenCaptureFrames = framePattern(a["bufferFrames"], "screenCaptureAudio.bufferFrames");
    if (a.contains("shortLastBuffer")) {
      plan.screenCaptureShortLast = boolean(a["shortLastBuffer"], "screenCaptureAudio.shortLastBuffer");
    }
    if (a.contains("stopDelay")) plan.screenCaptureStopDelay = seconds(a["stopDelay"], "screenCaptureAudio.stopDelay");
  }
  if (top.contains("timeline")) {
    const auto& tl = top["timeline"];
    if (!tl.is_array()) fail("timeline: expected an array");
    for (std::size_t i = 0; i < tl.size(); ++i) {
      plan.timeline.push_back(timelineEvent(tl[i], "timeline[" + std::to_string(i) + "]"));
    }
  }
  // Must come last, since it needs the timeline to match names.
  checkTimelineNames(plan);
  return plan;
}

std::optional<AudioObjectID> idOfUID(const State& s, const std::string& uid) {
  // Searches devices in deviceOrder and returns the first whose UID matches. The caller holds the
  // lock.
  for (AudioObjectID id : s.deviceOrder) {
    if (const DeviceObject* d = s.device(id); d != nullptr && d->config.uid == uid) return id;
  }
  return std::nullopt;
}

void setPermissionLocked(State& s, const std::string& permission, bool granted) {
  // Granting microphone writes status 3 and revoking writes 2. Any permission word other than
  // microphone or screen is taken as inputMonitoring, which timelineEvent guarantees.
  if (permission == "microphone") {
    s.microphone.status = granted ? 3 : 2;
  } else if (permission == "screen") {
    s.screen.result = granted ? ScreenPermission::Result::granted : ScreenPermission::Result::declined;
  } else {
    s.inputMonitoring.granted = granted;
  }
  trace(granted ? "permissionGranted" : "permissionRevoked", "\"permission\":" + jsonString(permission));
}

void runTimelineEvent(const TimelineEvent& e) {
  // Actions built by other parsers take any lock they need themselves.
  if (e.input) return e.input();  // runs without the machine's lock
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (e.event == "addDevice") {
    addDeviceLocked(s, e.device);
  } else if (e.event == "removeDevice") {
    // A device missing when the entry runs is ignored without error. The same holds for the rate,
    // format and default events below.
    if (auto id = idOfUID(s, e.uid)) removeDeviceLocked(s, *id);
  } else if (e.event == "grantPermission" || e.event == "revokePermission") {
    setPermissionLocked(s, e.permission, e.event == "grantPermission");
  } else if (e.event == "stepWallClock") {
    stepWallClock(e.seconds);
    trace("wallClockStepped", "\"seconds\":" + std::to_string(e.seconds));
  } else if (e.event == "setNominalRate" || e.event == "setStreamFormat") {
    const auto id = idOfUID(s, e.uid);
    const DeviceObject* d = id ? s.device(*id) : nullptr;
    if (d == nullptr) return;
    if (e.event == "setNominalRate") {
      // The lock is released before the call into machine(). The call needs only the id and rate,
      // which are already copied.
      lock.unlock();
      machine().setDeviceNominalRate(*id, e.rate);
      return;
    }
    // Fields not given keep the device's current values.
    const auto channels = e.inputScope ? d->config.inputChannels() : d->config.outputChannels();
    // The format is built while the lock is still held, because `d` points into the state. A
    // device with no channels in that direction falls back to one channel.
    const auto f = format(*e.format, d->config.nominalRate, channels == 0 ? 1 : channels, "setStreamFormat");
    lock.unlock();
    machine().setDeviceStreamFormat(*id, e.inputScope, f);
  } else {
    // Only the three setDefault events reach this branch: every other event either returned above
    // or carries `input`.
    const std::uint32_t selector = e.event == "setDefaultInput"    ? kAudioHardwarePropertyDefaultInputDevice
                                   : e.event == "setDefaultOutput" ? kAudioHardwarePropertyDefaultOutputDevice
                                                                   : kAudioHardwarePropertyDefaultSystemOutputDevice;
    AudioObjectID target = 0;
    if (!e.none) {
      auto id = idOfUID(s, e.uid);
      if (!id) return;
      target = *id;
    }
    setDefaultLocked(s, selector, target);
  }
}

void applyPlanLocked(State& s, const Plan& plan) {
  // Clears the previous machine first. The generation is read after the reset, so actions left
  // over from an earlier scenario see a different number and do nothing.
  resetLocked(s);
  s.osMajor = plan.osMajor;
  s.osMinor = plan.osMinor;
  s.osPatch = plan.osPatch;
  if (plan.pid) s.pid = *plan.pid;
  for (const auto& d : plan.devices) addDeviceLocked(s, d);
  auto pick = [&](const std::optional<std::optional<std::string>>& ref, bool input) -> AudioObjectID {
    // An absent key picks defaultDeviceFor's choice, null picks 0, and a UID picks its id or 0 if
    // it is not found.
    if (!ref) return defaultDeviceFor(s, input);
    if (!*ref) return 0;
    return idOfUID(s, **ref).value_or(0);
  };
  s.defaultInput = pick(plan.defaultInput, true);
  s.defaultOutput = pick(plan.defaultOutput, false);
  // When defaultSystemOutput is absent it follows defaultOutput rather than picking its own
  // default.
  s.defaultSystemOutput = plan.defaultSystemOutput ? pick(plan.defaultSystemOutput, false) : s.defaultOutput;
  for (const auto& p : plan.processes) addProcessLocked(s, p);
  s.microphone = plan.microphone;
  s.screen = plan.screen;
  s.inputMonitoring = plan.inputMonitoring;
  s.displays = plan.displays;
  s.mainDisplay = plan.mainDisplay;
  for (const auto& fp : plan.faults) addFaultLocked(s, fp);
  addInjectedFaults(plan.injectedFaults);
  // One start time is taken for all entries, so every "at" offset is measured from the same
  // instant.
  const double start = platform::monotonicNow();
  const auto generation = s.generation;
  for (const auto& e : plan.timeline) {
    // The entry is copied into the action. The generation check holds the lock only briefly, then
    // releases it before runTimelineEvent takes it again.
    auto action = [generation, e] {
      {
        State& st = state();
        std::lock_guard<std::mutex> lock(st.mutex);
        if (st.generation != generation) return;
      }
      runTimelineEvent(e);
    };
    // Property and call triggers run once after their matching call. Timed entries are scheduled
    // at start + at.
    if (e.afterProperty) {
      addTriggerLocked(s, *e.afterProperty, std::move(action));
    } else if (e.afterCall) {
      InjectedFault trigger = *e.afterCall;
      trigger.then = std::move(action);
      addInjectedFaults({trigger});
    } else {
      scheduleLocked(s, start + e.at, std::move(action));
    }
  }
}

// Scenarios nested deeper than this are refused before they are parsed: parsing and every later
// walk of the parsed value recurse once per level.
constexpr int kMaxScenarioDepth = 64;

// Whether arrays and objects in `text` (outside strings) nest deeper than `limit`.
bool nestedDeeperThan(const std::string& text, int limit) {
  // Tracks string state and backslash escapes, so brackets inside strings do not count. "[[1]]"
  // reaches depth 2. An unmatched closing bracket only lowers the count.
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Parses the built-in text again on each call.
json defaultScenario() { return json::parse(kDefaultScenario); }

json merged(const json& scenario) {
  json top = defaultScenario();
  // The merge is shallow: a given top-level key replaces the default's value whole. A scenario
  // with "devices": [...] drops both default devices, and one with "timeline" replaces that array
  // entirely.
  for (auto it = scenario.begin(); it != scenario.end(); ++it) top[it.key()] = it.value();
  return top;
}

}  // namespace

// The caller holds the lock. Unlike loadScenarioJson, this does not reset the clock and does not
// set ordered device cycles or screen capture buffers.
void buildDefaultLocked(State& s) {
  const Plan plan = makePlan(defaultScenario());
  applyPlanLocked(s, plan);
  configureClock(plan.clockMode, plan.clockFactor, plan.wallClockStart);
}

}  // namespace kestrix::sim::detail

namespace kestrix::sim {

using namespace kestrix::sim::detail;

std::optional<std::string> Machine::loadScenarioJson(const std::string& jsonText) {
  // The depth is checked on the raw text before parse() so a deeply nested input never reaches the
  // recursive parser.
  if (nestedDeeperThan(jsonText, kMaxScenarioDepth)) {
    return "arrays and objects nested deeper than " + std::to_string(kMaxScenarioDepth) + " levels";
  }
  Plan plan;
  try {
    // Parsing and planning happen before any lock or state change, so on any error the current
    // machine stays as it was.
    const auto parsed = nlohmann::json::parse(jsonText);
    if (!parsed.is_object()) return std::string("the scenario must be a JSON object");
    plan = makePlan(merged(parsed));
  } catch (const nlohmann::json::exception& e) {
    return std::string("not valid JSON: ") + e.what();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    applyPlanLocked(s, plan);
  }
  // Clock and machine settings are applied after the lock is released.
  resetClock();
  configureClock(plan.clockMode, plan.clockFactor, plan.wallClockStart);
  machine().setOrderedDeviceCycles(plan.orderedDevices);
  // Screen capture buffer sizes change only when the scenario gives them. With only
  // shortLastBuffer set, the size is 1024 frames.
  if (plan.screenCaptureFrames || plan.screenCaptureShortLast) {
    setScreenCaptureBufferFrames(plan.screenCaptureFrames.value_or(std::vector<std::uint32_t>{1024}),
                                 plan.screenCaptureShortLast);
  }
  // The stop delay is always set, to 0 when the scenario leaves it out.
  setScreenCaptureStopDelay(plan.screenCaptureStopDelay);
  // The version is always traced with three parts, so "14.5" appears as "14.5.0".
  trace("scenarioLoaded", "\"osVersion\":" + jsonString(std::to_string(plan.osMajor) + "." +
                                                        std::to_string(plan.osMinor) + "." +
                                                        std::to_string(plan.osPatch)));
  return std::nullopt;
}

void installFromEnvironment() {
  // The trace path is set first so that loading the scenario can already be traced.
  if (const char* tracePath = std::getenv("KESTRIX_SIM_TRACE"); tracePath != nullptr && *tracePath != '\0') {
    setTracePath(tracePath);
  }
  const char* scenario = std::getenv("KESTRIX_SIM_SCENARIO");
  // An unset or empty variable installs the default machine.
  if (scenario == nullptr || *scenario == '\0') {
    machine().resetDefault();
    return;
  }
  std::string textValue(scenario);
  const auto first = textValue.find_first_not_of(" \t\r\n");
  std::string error;
  // A value whose first non-blank character is '{' is taken as inline JSON. Anything else is a
  // file path, and readScenarioFile replaces textValue with the file's contents, or reports a
  // problem.
  if (first == std::string::npos || textValue[first] != '{') {
    if (auto problem = readScenarioFile(textValue, textValue)) error = *problem;
  }
  if (error.empty()) {
    if (auto problem = machine().loadScenarioJson(textValue)) error = *problem;
  }
  // Any error, from reading the file or from loading, is written on one line to standard error.
  // The process then ends at once through _exit, without running exit handlers.
  if (!error.empty()) {
    standardError().writeLine("kestrix: invalid simulator scenario: " + oneLine(error));
    ::_exit(78);
  }
}

}  // namespace kestrix::sim
