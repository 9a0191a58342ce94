// The string file and the archives: a report is built in a growing memory
// string file, written out through a file string file, packed into a zip
// archive beside a second entry, and compressed into a gzip file. The
// example reads both archives back with minizip and zlib, as any other
// program would.
#include "zel/archive.h"
#include "zel/strfile.h"

#include <unzip.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string read_zip_entry(const std::string& zip, const char* name) {
    unzFile uf = unzOpen(zip.c_str());
    std::string content;
    if (uf != nullptr && unzLocateFile(uf, name, 1) == UNZ_OK && unzOpenCurrentFile(uf) == UNZ_OK) {
        char buf[4096];
        int n = 0;
        while ((n = unzReadCurrentFile(uf, buf, sizeof buf)) > 0) {
            content.append(buf, static_cast<size_t>(n));
        }
        unzCloseCurrentFile(uf);
    }
    if (uf != nullptr) {
        unzClose(uf);
    }
    return content;
}

std::string read_gzip(const std::string& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    std::string content;
    char buf[4096];
    int n = 0;
    while (gz != nullptr && (n = gzread(gz, buf, sizeof buf)) > 0) {
        content.append(buf, static_cast<size_t>(n));
    }
    if (gz != nullptr) {
        gzclose(gz);
    }
    return content;
}

}  // namespace

int main() {
    std::string dir = (std::filesystem::temp_directory_path() / "zel_archive_XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }

    // A memory string file of 64 bytes: formatted appends grow it in steps
    // of 256 bytes as needed.
    QEB_STRFILE* report = QEB_STRFILEOpen(64);
    if (report == nullptr) {
        return 1;
    }
    QEB_STRFILEPrintf(report, "session report\n");
    for (int i = 1; i <= 20; ++i) {
        QEB_STRFILEPrintf(report, "call %02d: %d ms\n", i, 40 + i);
    }
    const std::string text(QEB_STRFILEBuffer(report), QEB_STRFILETell(report));
    std::printf("memory string file: %u bytes of text, buffer grown from 64 to %u bytes\n", QEB_STRFILETell(report),
                report->capacity);
    QEB_STRFILEClose(report);  // zeroes the text, then frees it

    // A file string file writes the same way into a file.
    const std::string report_path = dir + "/report.txt";
    QEB_STRFILE* file = QEB_STRFILEFOpen(report_path.c_str());
    if (file == nullptr) {
        return 1;
    }
    QEB_STRFILEPrintf(file, "%s", text.c_str());
    QEB_STRFILEClose(file);
    const std::string notes_path = dir + "/notes.txt";
    std::ofstream(notes_path) << "written by the archive example\n";

    // Zip: create, add two deflated entries, close.
    const std::string zip_path = dir + "/logs.zip";
    void* zip = nullptr;
    int zipped = zip_open(zip_path.c_str(), 0, &zip);
    if (zipped == 0) {
        zipped = zip_add(zip, report_path.c_str(), "logs/report.txt", 9);
        if (zipped == 0) {
            zipped = zip_add(zip, notes_path.c_str(), "", -1);  // empty name: the file's own name
        }
        const int closed = zip_close(zip);
        zipped = zipped != 0 ? zipped : closed;
    }
    const std::string unzipped = read_zip_entry(zip_path, "logs/report.txt");
    const std::string notes = read_zip_entry(zip_path, "notes.txt");
    std::printf("zip: %s, %ju bytes; logs/report.txt reads back %s, notes.txt %s\n", zipped == 0 ? "written" : "FAILED",
                static_cast<uintmax_t>(std::filesystem::file_size(zip_path)), unzipped == text ? "whole" : "WRONG",
                notes == "written by the archive example\n" ? "whole" : "WRONG");

    // Gzip: zlib's file format, through the library's handle.
    const std::string gz_path = dir + "/report.txt.gz";
    void* gz = GzipOpen(gz_path.c_str(), "wb");
    const int written = gz != nullptr ? GzipWrite(gz, text.data(), static_cast<int>(text.size())) : 0;
    const int gz_closed = gz != nullptr ? GzipClose(gz) : -1;
    const std::string gunzipped = read_gzip(gz_path);
    std::printf("gzip: %d bytes in, %ju bytes on disk, reads back %s\n", written,
                static_cast<uintmax_t>(std::filesystem::file_size(gz_path)), gunzipped == text ? "whole" : "WRONG");

    std::filesystem::remove_all(dir);
    const bool right = zipped == 0 && unzipped == text && notes == "written by the archive example\n" &&
                       written == static_cast<int>(text.size()) && gz_closed == 0 && gunzipped == text;
    std::printf("string file and archives %s\n", right ? "right" : "WRONG");
    return right ? 0 : 1;
}
