// StandInBin: a temporary directory of links to the stand-in program, each
// named after the program it plays ("go-parser", "haskell-analyzer+hang"),
// plus scratch files for the test. Removed with everything in it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace tessary::testing_support {

class StandInBin {
 public:
  StandInBin() {
    std::string pattern = ::testing::TempDir() + "stand-in-XXXXXX";
    char* made = ::mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    dir_ = std::filesystem::canonical(pattern).string();
  }
  ~StandInBin() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  StandInBin(const StandInBin&) = delete;
  StandInBin& operator=(const StandInBin&) = delete;

  const std::string& dir() const { return dir_; }
  std::string at(const std::string& relative) const { return dir_ + "/" + relative; }

  // The path of a link `name` to the stand-in, made on first use.
  std::string program(const std::string& name) const {
    const std::string path = at("bin/" + name);
    std::error_code ec;
    std::filesystem::create_directories(at("bin"), ec);
    if (!std::filesystem::is_symlink(path, ec)) std::filesystem::create_symlink(TESSARY_STAND_IN, path, ec);
    return path;
  }
  // Removes the link `name`, so that starting it fails.
  void remove_program(const std::string& name) const {
    std::error_code ec;
    std::filesystem::remove(at("bin/" + name), ec);
  }

  // Writes `content` to `relative`, creating parent directories.
  std::string write(const std::string& relative, const std::string& content) const {
    const std::string full = at(relative);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }

 private:
  std::string dir_;
};

}  // namespace tessary::testing_support
