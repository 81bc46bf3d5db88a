#pragma once
// Whole files, as bytes.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// The file's bytes; "" when it can not be read.
inline std::string slurp(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
