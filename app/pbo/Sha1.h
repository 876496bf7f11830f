#pragma once

#include <QByteArray>

struct evp_md_ctx_st;

// Incremental SHA-1 through OpenSSL, whose implementation uses the processor's SHA extensions
// where present: the verifier hashes gigabytes and runs at the speed of this hash.
class Sha1 final
{
public:
    Sha1();
    ~Sha1();

    Sha1(const Sha1 &) = delete;
    Sha1 &operator=(const Sha1 &) = delete;

    void add(const char *data, qsizetype size);
    void add(const QByteArray &data) { add(data.constData(), data.size()); }
    // The 20-byte digest; the hash starts afresh afterwards.
    QByteArray result();

    static QByteArray hash(const QByteArray &data);

    static constexpr int digestLength = 20;

private:
    evp_md_ctx_st *m_context;
};
