#include "systemproxy.h"

#include "downloadlog.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace {

// The proxy port curl assumes when the variable names none.
constexpr int kDefaultProxyPort = 1080;

// Lower-case first, then upper-case; an empty value counts as unset.
QString variable(const char *lowerCaseName)
{
    const QString value = qEnvironmentVariable(lowerCaseName).trimmed();
    if (!value.isEmpty())
        return value;
    return qEnvironmentVariable(QByteArray(lowerCaseName).toUpper().constData()).trimmed();
}

// "*" names every host; an address names itself ("127.0.0.1", "::1") or a range ("10.0.0.0/8");
// a name names itself and the names below it ("example.com" or ".example.com").
bool bypassed(const QString &host, const QString &noProxy)
{
    const QString name = host.toLower();
    const QHostAddress address(name);
    const QStringList entries = noProxy.toLower().split(
        QRegularExpression(QStringLiteral("[,\\s]+")), Qt::SkipEmptyParts);
    for (QString entry : entries) {
        if (entry == QLatin1String("*"))
            return true;
        if (!address.isNull()) {
            if (entry.contains(QLatin1Char('/'))) {
                const QPair<QHostAddress, int> range = QHostAddress::parseSubnet(entry);
                if (!range.first.isNull() && address.isInSubnet(range))
                    return true;
            } else if (QHostAddress(entry.remove(QLatin1Char('[')).remove(QLatin1Char(']')))
                == address) {
                return true;
            }
            continue;
        }
        while (entry.startsWith(QLatin1Char('*')) || entry.startsWith(QLatin1Char('.')))
            entry.remove(0, 1);
        if (!entry.isEmpty() && (name == entry || name.endsWith(QLatin1Char('.') + entry)))
            return true;
    }
    return false;
}

// "http://user:password@host:port", "host:port" or "socks5://host:port".
QNetworkProxy parseProxy(const QString &text)
{
    const QUrl url(text.contains(QLatin1String("://")) ? text : QStringLiteral("http://") + text);
    const QString scheme = url.scheme().toLower();
    QNetworkProxy::ProxyType type = QNetworkProxy::NoProxy;
    if (scheme == QLatin1String("http"))
        type = QNetworkProxy::HttpProxy;
    else if (scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h"))
        type = QNetworkProxy::Socks5Proxy;
    if (type == QNetworkProxy::NoProxy || url.host().isEmpty()) {
        qCDebug(lcDownload, "Proxy \"%s\" is not one this tool can use; connecting directly",
            qUtf8Printable(text));
        return QNetworkProxy::NoProxy;
    }
    return QNetworkProxy(type, url.host(), static_cast<quint16>(url.port(kDefaultProxyPort)),
        url.userName(), url.password());
}

} // namespace

QList<QNetworkProxy> SystemProxyFactory::queryProxy(const QNetworkProxyQuery &query)
{
    const QUrl url = query.url();
    // Each scheme its own variable, as curl and wget have it: http_proxy does not carry https.
    QString setting;
    if (url.scheme() == QLatin1String("https"))
        setting = variable("https_proxy");
    else if (url.scheme() == QLatin1String("http"))
        setting = variable("http_proxy");
    if (setting.isEmpty() || bypassed(url.host(), variable("no_proxy")))
        return { QNetworkProxy::NoProxy };
    return { parseProxy(setting) };
}
