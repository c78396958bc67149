#pragma once
// The vectors made by minisign for the tests (data/) and the test keys
// (keys/): QUENLIT_TEST_DATA_DIR and QUENLIT_TEST_KEYS_DIR name them.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace quenlit::testing_vectors {

inline std::string ReadData(const std::string& name) {
    std::ifstream in(std::string(QUENLIT_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The second line of a key file: "a.pub" gives the public key's text.
inline std::string KeyLine(const std::string& file) {
    std::ifstream in(std::string(QUENLIT_TEST_KEYS_DIR) + "/" + file);
    EXPECT_TRUE(in) << file;
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    return line;
}

}  // namespace quenlit::testing_vectors
