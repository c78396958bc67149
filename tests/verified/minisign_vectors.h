#pragma once
// The vectors made by minisign for the tests (data/) and the test keys
// (keys/): QUENLIT_TEST_DATA_DIR and QUENLIT_TEST_KEYS_DIR name them.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "base64.h"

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

// The signature files with each record's "ED" relabelled "Ed", minisign's
// legacy form, which signs the file's bytes: each then verifies over the
// 64 bytes of the file's BLAKE2b-512 hash taken as a file.
inline std::string Relabelled(std::string file) {
    for (std::size_t start = 0; start < file.size();) {
        // The second of each four lines is the record.
        std::size_t line = file.find('\n', start) + 1;
        const std::size_t end = file.find('\n', line);
        std::string record = *Base64Decode(file.substr(line, end - line));
        record[1] = 'd';
        file.replace(line, end - line, Base64Encode(record));
        start = file.find('\n', file.find('\n', file.find('\n', line) + 1) + 1) + 1;
    }
    return file;
}

}  // namespace quenlit::testing_vectors
