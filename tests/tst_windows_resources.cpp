// kestrune.exe's resources as Windows reads them: its icon at every size
// Windows asks for, its version information, and its manifest, taken by the
// loader's own activation-context calls. The exe is loaded as data; nothing
// of it runs.

#include <QtTest>

#include <windows.h>

namespace {

#pragma pack(push, 2)
// The icon directory of an RT_GROUP_ICON resource.
struct GroupEntry {
    BYTE width;  // 0 stands for 256
    BYTE height;
    BYTE colours;
    BYTE reserved;
    WORD planes;
    WORD bit_count;
    DWORD bytes;
    WORD id;
};
struct GroupHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
#pragma pack(pop)

QString exe() { return QDir::toNativeSeparators(QStringLiteral(KESTRUNE_EXE)); }

const wchar_t *wide(const QString &text) { return reinterpret_cast<const wchar_t *>(text.utf16()); }

QByteArray resource(HMODULE module, const wchar_t *type, WORD id)
{
    const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(id), type);
    const HGLOBAL loaded = found ? ::LoadResource(module, found) : nullptr;
    if (!loaded)
        return {};
    return QByteArray(static_cast<const char *>(::LockResource(loaded)), int(::SizeofResource(module, found)));
}

QString version_text(const QByteArray &info, const char *name)
{
    void *value = nullptr;
    UINT size = 0;
    const QString path = QStringLiteral("\\StringFileInfo\\040904B0\\%1").arg(QLatin1String(name));
    if (!::VerQueryValueW(info.constData(), wide(path), &value, &size) || size == 0)
        return {};
    return QString::fromWCharArray(static_cast<const wchar_t *>(value)).trimmed();
}

// A setting of the manifest as the loader took it.
QString manifest_setting(HANDLE context, const wchar_t *ns, const wchar_t *name)
{
    wchar_t value[128] = {};
    SIZE_T written = 0;
    if (!::QueryActCtxSettingsW(0, context, ns, name, value, std::size(value), &written))
        return {};
    return QString::fromWCharArray(value);
}

} // namespace

class TestWindowsResources : public QObject
{
    Q_OBJECT

private:
    HMODULE module_ = nullptr;

private slots:
    void initTestCase()
    {
        module_ = ::LoadLibraryExW(wide(exe()), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        QVERIFY2(module_, qPrintable(exe()));
    }
    void cleanupTestCase()
    {
        if (module_)
            ::FreeLibrary(module_);
    }

    // One entry a size, and each one's picture an icon of that size.
    void iconSizes_data()
    {
        QTest::addColumn<int>("size");
        for (int size : {16, 24, 32, 48, 256})
            QTest::addRow("%d px", size) << size;
    }
    void iconSizes()
    {
        QFETCH(int, size);
        const QByteArray group = resource(module_, MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, 1);
        QVERIFY(group.size() >= int(sizeof(GroupHeader)));
        const auto *header = reinterpret_cast<const GroupHeader *>(group.constData());
        QCOMPARE(group.size(), int(sizeof(GroupHeader) + header->count * sizeof(GroupEntry)));
        const auto *entries = reinterpret_cast<const GroupEntry *>(header + 1);
        QList<int> sizes;
        for (int i = 0; i < header->count; ++i)
            sizes << (entries[i].width ? entries[i].width : 256);
        QCOMPARE(sizes, QList<int>({16, 24, 32, 48, 256}));

        // The entry Windows picks for this size, and its picture.
        const int id = ::LookupIconIdFromDirectoryEx(reinterpret_cast<BYTE *>(const_cast<char *>(group.constData())),
                                                     TRUE, size, size, LR_DEFAULTCOLOR);
        QVERIFY(id > 0);
        QByteArray picture = resource(module_, MAKEINTRESOURCEW(3) /* RT_ICON */, WORD(id));
        QVERIFY(!picture.isEmpty());
        const HICON icon = ::CreateIconFromResourceEx(reinterpret_cast<BYTE *>(picture.data()), DWORD(picture.size()),
                                                      TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
        QVERIFY(icon);
        ICONINFO info{};
        BITMAP bitmap{};
        const bool got = ::GetIconInfo(icon, &info) && ::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
        for (HBITMAP b : {info.hbmColor, info.hbmMask})
            if (b)
                ::DeleteObject(b);
        ::DestroyIcon(icon);
        QVERIFY(got);
        QCOMPARE(int(bitmap.bmWidth), size);
        QCOMPARE(int(bitmap.bmHeight), size);
    }

    // What Explorer's Properties, Details show.
    void versionInformation()
    {
        DWORD ignored = 0;
        const DWORD size = ::GetFileVersionInfoSizeW(wide(exe()), &ignored);
        QVERIFY(size > 0);
        QByteArray info(int(size), Qt::Uninitialized);
        QVERIFY(::GetFileVersionInfoW(wide(exe()), 0, size, info.data()));

        VS_FIXEDFILEINFO *fixed = nullptr;
        UINT fixed_size = 0;
        QVERIFY(::VerQueryValueW(info.constData(), L"\\", reinterpret_cast<void **>(&fixed), &fixed_size));
        QCOMPARE(fixed->dwSignature, DWORD(0xFEEF04BD));
        const QStringList parts = QStringLiteral(KESTRUNE_VERSION).split(QLatin1Char('.'));
        const auto part = [&](int i) { return i < parts.size() ? DWORD(parts[i].toUInt()) : DWORD(0); };
        QCOMPARE(fixed->dwFileVersionMS, part(0) << 16 | part(1));
        QCOMPARE(fixed->dwFileVersionLS, part(2) << 16 | part(3));
        QCOMPARE(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
        QCOMPARE(fixed->dwFileType, DWORD(VFT_APP));

        QCOMPARE(version_text(info, "FileVersion"), QStringLiteral(KESTRUNE_VERSION));
        QCOMPARE(version_text(info, "ProductVersion"), QStringLiteral(KESTRUNE_VERSION));
        QCOMPARE(version_text(info, "ProductName"), QStringLiteral("Kestrune"));
        QCOMPARE(version_text(info, "FileDescription"), QStringLiteral("Kestrune"));
        QCOMPARE(version_text(info, "OriginalFilename"), QStringLiteral("kestrune.exe"));
        QVERIFY(!version_text(info, "CompanyName").isEmpty());
        QVERIFY(version_text(info, "LegalCopyright").startsWith(QLatin1String("Copyright ")));
    }

    // The manifest parses as the loader parses it, with per-monitor DPI
    // awareness (as Qt sets it) and the user's own rights.
    void manifest()
    {
        const QByteArray text = resource(module_, MAKEINTRESOURCEW(24) /* RT_MANIFEST */, 1);
        QVERIFY(!text.isEmpty());
        QVERIFY(text.contains("level=\"asInvoker\""));

        const QString path = exe();
        ACTCTXW request{};
        request.cbSize = sizeof request;
        request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
        request.lpSource = wide(path);
        request.lpResourceName = MAKEINTRESOURCEW(1);
        const HANDLE context = ::CreateActCtxW(&request);
        QVERIFY2(context != INVALID_HANDLE_VALUE, qPrintable(QString::number(::GetLastError())));
        const QString awareness =
            manifest_setting(context, L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness");
        const QString aware =
            manifest_setting(context, L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware");
        ::ReleaseActCtx(context);
        QCOMPARE(awareness, QStringLiteral("PerMonitorV2"));
        QCOMPARE(aware, QStringLiteral("true/pm"));
    }
};

QTEST_GUILESS_MAIN(TestWindowsResources)
#include "tst_windows_resources.moc"
