/*
 * Maps an exception to the domain and code it is shown under: an audio-engine error passes its own
 * pair through, and any other exception gets the fixed plain-message pair.
 */
#include "devices/ErrorDomain.h"

#include "platform/AudioEngine.h"

namespace kestrix {

ErrorDomainAndCode errorDomainAndCode(const std::exception& error) {
  if (const auto* engine = dynamic_cast<const platform::AudioEngineError*>(&error)) {
    return {engine->error().domain, engine->error().code};
  }
  return {kPlainMessageErrorDomain, kPlainMessageErrorCode};
}

}  // namespace kestrix
