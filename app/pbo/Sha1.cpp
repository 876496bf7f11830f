/*
 * Feeds bytes into one OpenSSL digest context that add fills and result finalises, so the same
 * object can hash several messages in turn.
 */
#include "pbo/Sha1.h"

#include <openssl/evp.h>

Sha1::Sha1()
    : m_context(EVP_MD_CTX_new())
{
    EVP_DigestInit_ex(m_context, EVP_sha1(), nullptr);
}

Sha1::~Sha1()
{
    EVP_MD_CTX_free(m_context);
}

void Sha1::add(const char *data, qsizetype size)
{
    if (size > 0)
        EVP_DigestUpdate(m_context, data, static_cast<size_t>(size));
}

QByteArray Sha1::result()
{
    QByteArray digest(digestLength, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context, reinterpret_cast<unsigned char *>(digest.data()), &length);
    // A finalised context takes no more data until it is initialised again.
    EVP_DigestInit_ex(m_context, EVP_sha1(), nullptr);
    return digest;
}

QByteArray Sha1::hash(const QByteArray &data)
{
    Sha1 sha;
    sha.add(data);
    return sha.result();
}
