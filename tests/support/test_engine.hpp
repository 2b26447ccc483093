// The engine of the tests. Every test program runs the stand-in engine
// ("sing-box-standin" in the build folder) in place of the shipped one, for its
// fault injection: in process through core::use_test_engine, and in the child
// test host (test_host()) through ZENTOR_TEST_ENGINE, which every child
// inherits. Both are set before main (support/sandbox.cpp). Tests of the
// shipped engine itself run bin_dir() / "sing-box".
#pragma once

#include <filesystem>

namespace zentor::testing {

std::filesystem::path standin_engine();
// zentor-headless with the test switches (ZENTOR_TEST_ENGINE, ZENTOR_TEST_FEED_HOSTS).
std::filesystem::path test_host();

}  // namespace zentor::testing
