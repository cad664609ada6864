// A folder of its own for each test, removed with everything in it whatever its modes became.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "telvo-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        using namespace std::filesystem;
        std::error_code ignored;
        permissions(path_, perms::owner_all, perm_options::add, ignored);
        for (const auto& entry : recursive_directory_iterator(path_, ignored))
            permissions(entry.path(), perms::owner_all, perm_options::add, ignored);
        remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

    // Writes `bytes` to NAME in the folder, mode 0600 whatever the umask (a servers file
    // others may write is refused); its path.
    std::string write(const std::string& name, const std::string& bytes) const {
        using namespace std::filesystem;
        const auto file = path_ / name;
        create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
        permissions(file, perms::owner_read | perms::owner_write);
        return file.string();
    }

  private:
    std::filesystem::path path_;
};
