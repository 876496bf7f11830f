#pragma once

#include <cstdint>

#include <QString>

// One inactive mod folder of the download folder and the space it takes.
class Deletable
{
public:
    Deletable(const QString &name, std::int64_t size)
        : m_name(name)
        , m_size(size)
    {
    }
    Deletable(const Deletable &) = default;
    Deletable &operator=(const Deletable &) = default;
    virtual ~Deletable() = default;

    QString name() const { return m_name; }
    std::int64_t size() const { return m_size; }

private:
    QString m_name;
    std::int64_t m_size;
};
