#include "model/ModAdapter.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include "foundation/Global.h"
#include "foundation/LogStatement.h"
#include "foundation/SettingsModel.h"
#include "model/Mod.h"
#include "model/ModName.h"
#include "model/Repository.h"

ModAdapter::ModAdapter(const QSharedPointer<Mod> &mod, Repository *repository, bool optional, int index)
    : SyncItem(mod->name())
    , m_mod(mod)
    , m_key(mod->key())
    , m_repository(repository)
    , m_settings(SettingsModel::instance())
    , m_optional(optional)
{
    setFileSize(mod->fileSize());
    repository->insertAdapter(QSharedPointer<ModAdapter>(this), index);
    m_sizeConnection = connect(mod.data(), &Mod::fileSizeInitialized, this, [this](int64_t newSize) {
        setFileSize(newSize);
        m_repository->setFileSize(m_repository->fileSize() + newSize);
        emit fileSizeInitialized();
    });
    // The posted call holds the mod until it has run.
    QSharedPointer<Mod> keep = mod;
    QMetaObject::invokeMethod(mod.data(), [keep, this] { keep->appendModAdapter(this); }, Qt::QueuedConnection);
}

ModAdapter::~ModAdapter()
{
    // The registration was posted earlier to the same thread, so it has run by now.
    Mod *mod = m_mod.data();
    if (mod->thread() == QThread::currentThread())
        mod->removeModAdapter(this);
    else
        QMetaObject::invokeMethod(mod, [mod, this] { mod->removeModAdapter(this); }, Qt::BlockingQueuedConnection);
    // The connection goes while the mod is surely alive. Releasing the last pointer schedules
    // the mod's deletion on the worker thread, which may run at once; left to QObject's
    // destructor, the disconnect would touch the mod's connection list while ~Mod tears it down.
    disconnect(m_sizeConnection);
    m_mod.reset();
}

QString ModAdapter::status() const
{
    return m_mod->status();
}

bool ModAdapter::optional() const
{
    return m_optional;
}

bool ModAdapter::ticked() const
{
    // A mirror serves every mod of every repository, optional ones too.
    if (!m_optional || mirrorMode.load())
        return true;
    // The key is the pair of both names, so the same mod can be ticked in one repository and
    // unticked in another.
    return m_settings->isTicked(name(), m_repository->name());
}

void ModAdapter::setTicked(bool ticked)
{
    if (!m_optional) {
        LOG_ERROR << "Tried to set checked for non optional mod " << name();
        return;
    }
    m_settings->setTicked(name(), m_repository->name(), ticked);
    m_mod->checkboxClicked();
}

void ModAdapter::checkboxClicked()
{
    setTicked(!ticked());
    m_mod->checkboxClicked();
}

void ModAdapter::check()
{
    // The mod asks the engine on its own thread only; it hands a call from elsewhere over.
    m_mod->check();
}

QString ModAdapter::progressText()
{
    return m_mod->progressText();
}

bool ModAdapter::isActive() const
{
    if (mirrorMode.load())
        return true;
    return ticked() && m_repository->ticked();
}

void ModAdapter::processCompletion()
{
    m_mod->processCompletion();
}

QString ModAdapter::path() const
{
    const QString downloadFolder = m_settings->modDownloadPath();
    static const QRegularExpression invalid(QStringLiteral("[<>:\"\\/|?*]|(\\.\\.)"));
    const QString modName = name();
    if (modName.contains(invalid) || !ModName::isValid(modName)) {
        LOG_WARNING << "Invalid characters in name: " << ModName::printable(modName);
        return {};
    }
    if (downloadFolder.isEmpty())
        return {};
    const QString folder = downloadFolder + QLatin1Char('/') + modName;
    if (!QFileInfo(folder).isDir())
        return {};
    return QDir::fromNativeSeparators(QDir::cleanPath(folder));
}

void ModAdapter::forceCheck()
{
    // The method is looked up by name at run time: renaming it in Mod would still compile, but the
    // recheck would no longer start.
    QMetaObject::invokeMethod(m_mod.data(), "forceCheck", Qt::AutoConnection);
}

void ModAdapter::stopUpdates()
{
    m_mod->stopUpdates();
}

QString ModAdapter::key() const
{
    return m_key;
}

QSharedPointer<Mod> ModAdapter::mod() const
{
    return m_mod;
}

Repository *ModAdapter::repository() const
{
    return m_repository;
}
