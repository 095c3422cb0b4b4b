/*
 * Collects entries through chained Add calls and turns them into zip bytes with libzip, writing to
 * a growing memory buffer instead of a file. Build does not change the collected entries, so it
 * can be called again.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>

namespace guitarfx::testing {

// Builds a ZIP file in memory, entries in the order given; stored entries keep their bytes
// verbatim in the file, so a test can damage them.
class ZipBuilder {
public:
    ZipBuilder& Add(std::string name, std::string content, bool stored = false) {
        entries.push_back({std::move(name), std::move(content), stored});
        return *this;
    }

    std::vector<std::uint8_t> Build() const {
        zip_error_t error;
        zip_error_init(&error);
        zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
        // Closing the archive gives up its reference to the buffer. This extra one keeps the
        // buffer alive so the result can be read afterwards, and is released at the end of Build.
        zip_source_keep(buffer);
        zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
        if (archive == nullptr) {
            throw std::runtime_error("zip open failed");
        }
        for (const auto& entry : entries) {
            // libzip does not copy this content and reads it only in zip_close, so the entries
            // must stay unchanged until then; the final 0 leaves their memory with the builder.
            zip_source_t* data = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
            const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                throw std::runtime_error("zip add failed: " + entry.name);
            }
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
        }
        // The zip data is produced here, so the buffer has its final size only after this call.
        if (zip_close(archive) != 0) {
            throw std::runtime_error("zip close failed");
        }
        std::vector<std::uint8_t> bytes;
        zip_stat_t stat;
        zip_source_open(buffer);
        zip_source_stat(buffer, &stat);
        bytes.resize(stat.size);
        zip_source_read(buffer, bytes.data(), bytes.size());
        zip_source_close(buffer);
        zip_source_free(buffer);
        zip_error_fini(&error);
        return bytes;
    }

private:
    struct Entry {
        std::string name;
        std::string content;
        bool stored;
    };
    std::vector<Entry> entries;
};

} // namespace guitarfx::testing
