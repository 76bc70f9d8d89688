/*
 * Turns a scenario's fault entries into InjectedFault records, keeps them in one process-wide
 * registry and answers the platform's fault hooks from it. injectedFault and captureFaults check
 * the JSON and throw std::invalid_argument, prefixed with the entry's path, on bad input.
 * addInjectedFaults stores faults and installs the hook each fault's point needs.
 * takeInjectedFault, called from those hooks or by the machine's own code, counts the call against
 * each matching entry and returns at most one fault that fires. Entries with `then` only schedule
 * their action, at the fromCall-th match.
 */
#include "platform/sim/InjectedFaults.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/AggregateDevice.h"
#include "platform/AudioEngine.h"
#include "platform/PcmBuffer.h"
#include "platform/sim/Internal.h"
#include "runtime/NamedThread.h"

namespace kestrix::sim::detail {

using nlohmann::json;
using namespace kestrix::platform;

namespace {

// Maps a scenario operation name to its fault point; `call` is only read for captureObject, where
// it tells the eight capture-object calls apart.
struct PointName {
  std::string_view name;
  FaultPoint point;
  CaptureObjectCall call = CaptureObjectCall::createProcessTap;  // for capture objects
};

constexpr PointName kPoints[] = {
    {"startEngine", FaultPoint::startEngine},
    {"createConverter", FaultPoint::createConverter},
    {"convert", FaultPoint::convert},
    {"allocateBuffer", FaultPoint::allocateBuffer},
    {"createProcessTap", FaultPoint::captureObject, CaptureObjectCall::createProcessTap},
    {"destroyProcessTap", FaultPoint::captureObject, CaptureObjectCall::destroyProcessTap},
    {"createAggregateDevice", FaultPoint::captureObject, CaptureObjectCall::createAggregateDevice},
    {"destroyAggregateDevice", FaultPoint::captureObject, CaptureObjectCall::destroyAggregateDevice},
    {"createIOProc", FaultPoint::captureObject, CaptureObjectCall::createIOProc},
    {"destroyIOProc", FaultPoint::captureObject, CaptureObjectCall::destroyIOProc},
    {"startDevice", FaultPoint::captureObject, CaptureObjectCall::startDevice},
    {"stopDevice", FaultPoint::captureObject, CaptureObjectCall::stopDevice},
    {"createStream", FaultPoint::createStream},
    {"addStreamOutput", FaultPoint::addStreamOutput},
    {"startStream", FaultPoint::startStream},
    {"stopStream", FaultPoint::stopStream},
    {"streamError", FaultPoint::streamError},
    {"sampleBuffer", FaultPoint::sampleBuffer},
    {"sampleBufferList", FaultPoint::sampleBufferList},
    {"createEventTap", FaultPoint::createEventTap},
};

const PointName* pointNamed(std::string_view name) {
  for (const auto& p : kPoints) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Reverse lookup for the trace: for capture objects the call must also agree, since eight names
// share that point.
std::string_view nameOf(const InjectedFault& fault) {
  for (const auto& p : kPoints) {
    if (p.point == fault.point && (p.point != FaultPoint::captureObject || p.call == fault.captureCall)) return p.name;
  }
  return "?";
}

// The machine's own threads, by the names a scenario gives them.
constexpr std::pair<std::string_view, std::string_view> kThreadAliases[] = {
    {"deviceIO", "AggregateDeviceIO"},
    {"engineTap", "AudioEngineTap"},
    {"streamAudio", "SCStreamAudio"},
};

// Every parse error ends here, its text passed through oneLine.
[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument(oneLine(what)); }

std::string text(const json& v, const std::string& where) {
  if (!v.is_string()) fail(where + ": expected a string");
  return v.get<std::string>();
}

std::int64_t integer(const json& v, const std::string& where) {
  if (!v.is_number_integer()) fail(where + ": expected an integer");
  return v.get<std::int64_t>();
}

double positiveNumber(const json& v, const std::string& where) {
  // Rejects non-numbers, zero, negatives, NaN (through the negated comparison) and anything above
  // 1e9.
  if (!v.is_number() || !(v.get<double>() > 0) || v.get<double>() > 1e9) fail(where + ": expected a rate above 0");
  return v.get<double>();
}

// A status: a signed 32-bit integer or a four-character code.
OSStatus status(const json& v, const std::string& where) {
  // A four-character string packs its bytes in order, the first character in the top byte.
  if (v.is_string() && v.get_ref<const std::string&>().size() == 4) {
    const auto& c = v.get_ref<const std::string&>();
    std::uint32_t code = 0;
    for (char ch : c) code = (code << 8U) | static_cast<unsigned char>(ch);
    return static_cast<OSStatus>(code);
  }
  // A non-integer becomes INT64_MAX so that the range check below rejects it with the status
  // message.
  const auto n = v.is_number_integer() ? v.get<std::int64_t>() : std::int64_t{INT64_MAX};
  if (n < INT32_MIN || n > INT32_MAX) fail(where + ": expected a status (32-bit integer)");
  return static_cast<OSStatus>(n);
}

void filters(const json& f, const std::string& where, InjectedFault& fault) {
  if (f.contains("inputRate")) fault.inputRate = positiveNumber(f["inputRate"], where + ".inputRate");
  if (f.contains("outputRate")) fault.outputRate = positiveNumber(f["outputRate"], where + ".outputRate");
  if (f.contains("inputChannels")) {
    const auto n = integer(f["inputChannels"], where + ".inputChannels");
    if (n < 1 || n > 64) fail(where + ".inputChannels: expected 1 to 64");
    fault.inputChannels = static_cast<std::uint32_t>(n);
  }
}

// The error of an engine that does not start, or of a stream that stops: "code", "domain" and
// "description", with the platform's defaults for that call.
void platformError(const json& f, const std::string& where, PlatformError defaults, InjectedFault& fault) {
  // Starts from the call's defaults, so code, domain and description can each be overridden alone.
  fault.error = std::move(defaults);
  if (f.contains("code")) fault.error.code = integer(f["code"], where + ".code");
  if (f.contains("domain")) fault.error.domain = text(f["domain"], where + ".domain");
  if (f.contains("description")) fault.error.localizedDescription = text(f["description"], where + ".description");
}

void conversion(const json& f, const std::string& where, InjectedFault& fault) {
  // A missing status means a plain error.
  const std::string word = f.contains("status") ? text(f["status"], where + ".status") : "error";
  if (word == "error") {
    fault.conversion.status = AudioConverterOutputStatus::error;
  } else if (word == "endOfStream") {
    fault.conversion.status = AudioConverterOutputStatus::endOfStream;
  } else if (word == "inputRanDry") {
    fault.conversion.status = AudioConverterOutputStatus::inputRanDry;
  } else {
    fail(where + ".status: expected error, endOfStream or inputRanDry");
  }
  if (f.contains("description")) {
    // An error object is attached only when a description is given; its code then defaults to -50.
    const std::int64_t code = f.contains("code") ? integer(f["code"], where + ".code") : -50;
    fault.conversion.error = AudioConverterError{code, "kestrix.sim.AudioConverter", text(f["description"], where + ".description")};
  }
}

void allocation(const json& f, const std::string& where, InjectedFault& fault) {
  if (f.contains("format")) {
    const std::string word = text(f["format"], where + ".format");
    if (word == "float32") {
      fault.sampleFormat = AudioCommonFormat::pcmFormatFloat32;
    } else if (word == "int16") {
      fault.sampleFormat = AudioCommonFormat::pcmFormatInt16;
    } else {
      fail(where + ".format: expected float32 or int16");
    }
  }
  if (f.contains("thread")) {
    std::string name = text(f["thread"], where + ".thread");
    if (name.empty()) fail(where + ".thread: expected a thread name");
    // Scenario aliases become the machine's real thread names; any other name is kept as written.
    for (const auto& [alias, real] : kThreadAliases) {
      if (name == alias) name = real;
    }
    fault.threadName = name;
  }
}

void defect(const json& f, const std::string& where, InjectedFault& fault) {
  if (!f.contains("defect")) fail(where + ": needs \"defect\"");
  const std::string word = text(f["defect"], where + ".defect");
  if (word == "invalid") {
    fault.defect = SampleBufferDefect::invalid;
  } else if (word == "zeroSamples") {
    fault.defect = SampleBufferDefect::zeroSamples;
  } else if (word == "undescribed") {
    fault.defect = SampleBufferDefect::undescribed;
  } else if (word == "empty") {
    fault.defect = SampleBufferDefect::empty;
  } else if (word == "overstated") {
    fault.defect = SampleBufferDefect::overstated;
    // `samples` is read only for an overstated buffer; without it extraSamples keeps its default
    // of 1.
    if (f.contains("samples")) {
      const auto n = integer(f["samples"], where + ".samples");
      if (n < 1 || n > 1000000) fail(where + ".samples: expected 1 to 1000000");
      fault.extraSamples = static_cast<std::uint32_t>(n);
    }
  } else {
    fail(where + ".defect: expected invalid, zeroSamples, undescribed, empty or overstated");
  }
}

// `matched` counts every call that matched an entry, `fired` only the calls it actually failed,
// which `times` bounds.
struct Registry {
  std::mutex mutex;
  struct Entry {
    InjectedFault fault;
    int matched = 0;
    int fired = 0;
  };
  std::vector<Entry> entries;
};

Registry& registry() {
  static auto* r = new Registry();  // fault points may run during static destruction
  return *r;
}

bool callMatches(const InjectedFault& f, const FaultPointCall& call) {
  if (f.point == FaultPoint::captureObject && f.captureCall != call.captureCall) return false;
  // A set filter needs the matching format: a call that passes a null pointer there never matches
  // a filtered fault. Rates are compared exactly.
  if (f.inputRate && (call.input == nullptr || call.input->sampleRate() != *f.inputRate)) return false;
  if (f.inputChannels && (call.input == nullptr || call.input->channelCount() != *f.inputChannels)) return false;
  if (f.outputRate && (call.output == nullptr || call.output->sampleRate() != *f.outputRate)) return false;
  // The sample format is checked against `input`, which allocateBuffer calls fill with the
  // buffer's format.
  if (f.sampleFormat && (call.input == nullptr || call.input->commonFormat() != *f.sampleFormat)) return false;
  return true;
}

// Routes the platform's fault hooks that `point` needs to the faults here.
void installHookFor(FaultPoint point) {
  switch (point) {
    case FaultPoint::captureObject:
      // Runs for every added fault, so the same hook may be set more than once.
      setCaptureObjectFaultHook([](CaptureObjectCall call) -> std::optional<OSStatus> {
        if (auto fault = takeInjectedFault(FaultPoint::captureObject, {nullptr, nullptr, call})) return fault->status;
        return std::nullopt;
      });
      return;
    case FaultPoint::startEngine:
      setAudioEngineStartFaultHook([]() -> std::optional<PlatformError> {
        if (auto fault = takeInjectedFault(FaultPoint::startEngine)) return fault->error;
        return std::nullopt;
      });
      return;
    case FaultPoint::createConverter:
      setAudioConverterCreationFaultHook([](const AudioFormat& from, const AudioFormat& to) {
        // Only whether a fault fired is passed on; the fault's fields are not used here.
        return takeInjectedFault(FaultPoint::createConverter, {&from, &to}).has_value();
      });
      return;
    case FaultPoint::convert:
      setAudioConverterConversionFaultHook(
          [](const AudioFormat& from, const AudioFormat& to) -> std::optional<AudioConverterFault> {
            if (auto fault = takeInjectedFault(FaultPoint::convert, {&from, &to})) return fault->conversion;
            return std::nullopt;
          });
      return;
    case FaultPoint::allocateBuffer:
      setPcmBufferAllocationFaultHook([](const AudioFormat& format, std::uint32_t) {
        return takeInjectedFault(FaultPoint::allocateBuffer, {&format, nullptr}).has_value();
      });
      return;
    default: return;  // the machine's own files ask at these points
  }
}

}  // namespace

void countedFields(const json& f, const std::string& where, int& times, int& fromCall) {
  // Both outputs are set first, so absent fields mean always (-1) and from the first call (1).
  times = -1;
  if (f.contains("times")) {
    const auto& t = f["times"];
    if (t.is_string() && t.get<std::string>() == "always") {
      times = -1;
    } else {
      const auto n = integer(t, where + ".times");
      // -1 given as a number also means always; 0 passes and gives a fault that counts matches but
      // never fires.
      if (n < -1 || n > INT32_MAX) fail(where + ".times: out of range");
      times = static_cast<int>(n);
    }
  }
  fromCall = 1;
  if (f.contains("from")) {
    const auto n = integer(f["from"], where + ".from");
    if (n < 1 || n > INT32_MAX) fail(where + ".from: expected 1 or more");
    fromCall = static_cast<int>(n);
  }
}

std::optional<InjectedFault> injectedFault(const json& entry, const std::string& where, bool matchOnly) {
  // A non-object or an entry without a string operation gives nothing, not an error.
  if (!entry.is_object() || !entry.contains("operation") || !entry["operation"].is_string()) return std::nullopt;
  const PointName* named = pointNamed(entry["operation"].get_ref<const std::string&>());
  // An unknown operation name also gives nothing, leaving the entry to the property faults.
  if (named == nullptr) return std::nullopt;
  InjectedFault fault;
  fault.point = named->point;
  fault.captureCall = named->call;
  countedFields(entry, where, fault.times, fault.fromCall);
  switch (fault.point) {
    case FaultPoint::startEngine: {
      // The code is read here too so the default description can quote it; with no code, -10875 is
      // both the code and the number in the text.
      const std::int64_t code = entry.contains("code") ? integer(entry["code"], where + ".code") : -10875;
      platformError(entry, where,
                    {"kestrix.sim.AudioEngine", code, "The audio engine could not start (error " + std::to_string(code) + ")."},
                    fault);
      break;
    }
    case FaultPoint::streamError:
      platformError(entry, where, {kSCStreamErrorDomain, -3821, "The stream was stopped by the system."}, fault);
      break;
    case FaultPoint::createConverter: filters(entry, where, fault); break;
    case FaultPoint::convert:
      filters(entry, where, fault);
      conversion(entry, where, fault);
      break;
    case FaultPoint::allocateBuffer: allocation(entry, where, fault); break;
    case FaultPoint::sampleBuffer:
      // With matchOnly no defect is required, since the entry only waits for the call.
      if (!matchOnly) defect(entry, where, fault);
      break;
    case FaultPoint::captureObject:
    case FaultPoint::sampleBufferList:
      if (matchOnly) break;
      if (!entry.contains("status")) fail(where + ": needs \"status\"");
      fault.status = status(entry["status"], where + ".status");
      break;
    default: break;
  }
  return fault;
}

std::vector<InjectedFault> captureFaults(const json& value, const std::string& where) {
  if (!value.is_object()) fail(where + ": expected an object");
  std::vector<InjectedFault> faults;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string key = where + "." + it.key();
    InjectedFault fault;
    // false adds nothing, true an always-firing fault, an object a counted one; each is bound to
    // the aggregate device's I/O thread through the first alias.
    if (it.key() == "ioBufferAllocation") {
      if (it.value().is_boolean()) {
        if (!it.value().get<bool>()) continue;
      } else if (it.value().is_object()) {
        countedFields(it.value(), key, fault.times, fault.fromCall);
      } else {
        fail(key + ": expected true, false or an object");
      }
      fault.point = FaultPoint::allocateBuffer;
      fault.threadName = std::string(kThreadAliases[0].second);
      faults.push_back(fault);
      continue;
    }
    const PointName* named = pointNamed(it.key());
    // Any key that is not a capture-object call name is an error, unlike injectedFault, which
    // skips unknown operations.
    if (named == nullptr || named->point != FaultPoint::captureObject) fail(where + ": unknown call \"" + it.key() + "\"");
    fault.point = FaultPoint::captureObject;
    fault.captureCall = named->call;
    if (it.value().is_object()) {
      if (!it.value().contains("status")) fail(key + ": needs \"status\"");
      fault.status = status(it.value()["status"], key + ".status");
      countedFields(it.value(), key, fault.times, fault.fromCall);
    } else {
      // The short form accepts only an integer, so a four-character code needs the object form.
      if (!it.value().is_number_integer()) fail(key + ": expected a status (32-bit integer)");
      fault.status = status(it.value(), key);
    }
    faults.push_back(fault);
  }
  return faults;
}

void addInjectedFaults(const std::vector<InjectedFault>& faults) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Counts start at zero; faults are appended, so earlier entries are checked first.
    for (const auto& f : faults) r.entries.push_back({f, 0, 0});
  }
  // Hooks are installed after the lock is released, since a hook calls takeInjectedFault, which
  // takes the same lock.
  for (const auto& f : faults) installHookFor(f.point);
}

void clearInjectedFaults() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.entries.clear();
}

std::optional<InjectedFault> takeInjectedFault(FaultPoint point, const FaultPointCall& call) {
  std::optional<InjectedFault> fired;
  std::vector<std::function<void()>> actions;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // The thread's name is looked up at most once per call, and only when some matching fault
    // filters on it.
    std::optional<std::string> thread;
    for (auto& e : r.entries) {
      const InjectedFault& f = e.fault;
      if (f.point != point || !callMatches(f, call)) continue;
      if (f.threadName) {
        if (!thread) thread = currentThreadName();
        if (*thread != *f.threadName) continue;
      }
      // Every matching entry counts the call, even when another fault has already fired for it, so
      // each entry's `from` refers to all matching calls.
      ++e.matched;
      if (f.then) {
        // A timeline entry queues its action only at exactly the fromCall-th match and never fails
        // the call.
        if (e.matched == f.fromCall) actions.push_back(f.then);
        continue;
      }
      // Once a fault has fired for this call, later entries still count it but cannot fire.
      if (fired) continue;
      // E.g. from 3 with times 2 fires on the third and fourth matching calls only; times -1 fires
      // on every call from the third on.
      if (e.matched >= f.fromCall && (f.times < 0 || e.fired < f.times)) {
        ++e.fired;
        fired = f;
      }
    }
  }
  // Actions are scheduled and the trace written after the registry lock is released.
  for (auto& action : actions) runLater(0, std::move(action));
  if (fired) trace("faultInjected", "\"operation\":" + jsonString(std::string(nameOf(*fired))));
  return fired;
}

}  // namespace kestrix::sim::detail
