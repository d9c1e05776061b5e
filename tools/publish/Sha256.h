// SHA-256 as the manifest's "sha256" attribute and the publisher's state write it: 64 lower-case
// hexadecimal digits, on OpenSSL's EVP.
//
// Thread contract: one object is used by one thread at a time.
#pragma once

#include <QString>

#include <cstddef>
#include <memory>

struct evp_md_ctx_st;

namespace korvalen {

class Sha256 {
public:
    // Throws std::runtime_error where the library offers no SHA-256.
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const void* data, std::size_t length);
    // The digest of everything added; ends this object's use.
    QString hex();

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

}  // namespace korvalen
