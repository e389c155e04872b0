// The properties that the fuzz targets check. Each check takes one input and returns nullptr
// when every property held, else a text naming the property that failed.
//
// fuzz_main.cpp turns a check into a libFuzzer target (built with -DTARQ_FUZZ=ON, run by
// scripts/fuzz.sh); corpus_test.cpp replays each target's seeds in corpus/<target>/, and a fixed
// set of mutations of them, through the same check in every unit test build (sanitizer builds
// included). An input that once failed is kept in its target's corpus as a regression case.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzcheck {

// The MQTT 3.1.1 and MQTT 5 decoders over a stream of packets (mqtt_decode.cpp).
const char* MqttDecode(const std::uint8_t* data, std::size_t size);
// The topic and filter splitter, the subscription tree and the retained tree against a plain
// model (topics.cpp).
const char* Topics(const std::uint8_t* data, std::size_t size);
// The ACL rule file parser and the rule search (acl.cpp).
const char* AclRules(const std::uint8_t* data, std::size_t size);
// URLs, redirect resolution and the form encoding of the HTTP authentication provider (url.cpp).
const char* Url(const std::uint8_t* data, std::size_t size);
// Token verification and signing (jwt.cpp).
const char* Jwt(const std::uint8_t* data, std::size_t size);
// Raw bytes read as HTTP requests and answered by the full route table (http.cpp).
const char* HttpRequest(const std::uint8_t* data, std::size_t size);
// The WebSocket frame decoder, read in different cuts (ws_frames.cpp).
const char* WsFrames(const std::uint8_t* data, std::size_t size);

}  // namespace fuzzcheck
