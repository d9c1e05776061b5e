// MD5 as the manifest writes it: 32 upper-case hexadecimal digits, on OpenSSL's EVP.
//
// Thread contract: one object is used by one thread at a time.
#pragma once

#include <QString>

#include <cstddef>
#include <memory>

struct evp_md_ctx_st;

namespace korvalen {

class Md5 {
public:
    // Throws std::runtime_error where the library offers no MD5 (a FIPS-only build, say).
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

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
