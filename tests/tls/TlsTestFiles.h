// Certificates for the TLS tests, made at the start and written to a folder of the test's own.
#pragma once

#include "tls/ZelTls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace zel::tlstest {

inline tls::Issued Make(const std::string& name, const tls::Issued* issuer = nullptr,
                        std::chrono::seconds notBefore = std::chrono::seconds(-60),
                        std::chrono::seconds notAfter = std::chrono::hours(24),
                        bool authority = false, const std::string& second = "") {
    tls::CertificateRequest r;
    r.names[0] = name;
    r.names[1] = second;
    r.notBefore = notBefore;
    r.notAfter = notAfter;
    r.authority = authority;
    r.issuer = issuer;
    tls::Issued out;
    std::string why;
    EXPECT_TRUE(tls::MakeCertificate(r, &out, &why)) << why;
    return out;
}

// A folder under the system's temporary one, gone with the object.
class Folder {
  public:
    explicit Folder(const std::string& name)
        : path_(std::filesystem::temp_directory_path() /
                (name + "-" +
                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()))) {
        std::filesystem::create_directories(path_);
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string Write(const std::string& name, const std::string& text) const {
        const auto file = path_ / name;
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }

  private:
    std::filesystem::path path_;
};

}  // namespace zel::tlstest
