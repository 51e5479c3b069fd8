/*
 * Carries out one run of the tool: it parses the options, finds the storage, decodes the parameter
 * block there into a list, applies the requested operations to that list in memory and writes the
 * block back only when asked. Run keeps the storage image beside the list, so that a write can
 * return the bytes in front of the block unchanged. A failed step ends the run and becomes exit
 * status 1 in prod_main.
 */
#include "tarnweld/prod/Run.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "tarnweld/prod/Block.h"
#include "tarnweld/prod/Files.h"
#include "tarnweld/prod/Message.h"
#include "tarnweld/prod/Options.h"
#include "tarnweld/prod/Params.h"
#include "tarnweld/prod/Storage.h"

namespace Tarnweld {
namespace Prod {

namespace {

// Largest file accepted by --load: one byte over the value limit, so that an
// oversized file is refused instead of silently cut.
constexpr size_t kLoadMax = kParamValueMax + 1;

uint32_t Now()
{
    return static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)) & 0xFFFFFFFFu);
}

void PrintBlockTime(const char* name, uint32_t writeTime)
{
    const std::time_t time = static_cast<std::time_t>(writeTime);
    const char* text = std::ctime(&time);
    // ctime ends its text with a line break, so the format has none and the fallback brings its
    // own.
    std::printf("Block %s : %s", name, text ? text : "?\n");
}

const uint8_t* Bytes(const std::string& text)
{
    return reinterpret_cast<const uint8_t*>(text.data());
}

class Run {
public:
    explicit Run(const SOptions& options) : options_(options) {}

    // The order below is fixed, whatever the order on the command line: "-d x -g x -s x 1" sets x,
    // prints "1", then deletes it. Writing comes last, so a failure in an earlier step leaves the
    // storage as it was, though files already saved or exported stay.
    int Execute()
    {
        if (LoadStorage() != 0)
            return -1;
        if (options_.Has(OPTION_TIME))
            PrintBlockTime("db", writeTime_);
        if (options_.Has(OPTION_CLEAN))
            list_.clear();
        for (const auto& use : options_.uses[OPTION_IMPORT]) {
            if (Import(use[0]) != 0)
                return -1;
        }
        for (const auto& use : options_.uses[OPTION_SET]) {
            // The added line break counts towards the size: "abc" is stored as 4 bytes, and an
            // empty value as 1, which passes the check for length 0.
            std::string value = use[1] + "\n";
            if (prod_param_set(list_, use[0], Bytes(value), value.size()) != 0)
                return -1;
        }
        for (const auto& use : options_.uses[OPTION_LOAD]) {
            if (Load(use[0], use[1]) != 0)
                return -1;
        }
        if (options_.Has(OPTION_GET) && Get(options_.uses[OPTION_GET].front()[0]) != 0)
            return -1;
        for (const auto& use : options_.uses[OPTION_SAVE]) {
            if (Save(use[0], use[1]) != 0)
                return -1;
        }
        for (const auto& use : options_.uses[OPTION_DELETE]) {
            if (prod_param_delete(list_, use[0]) != 0)
                return -1;
        }
        if (options_.Has(OPTION_LIST))
            List();
        for (const auto& use : options_.uses[OPTION_EXPORT]) {
            if (Export(use[0]) != 0)
                return -1;
        }
        if (options_.Has(OPTION_WRITE) && Write() != 0)
            return -1;
        return 0;
    }

private:
    int LoadStorage()
    {
        storage_ = prod_storage_find();
        if (prod_storage_offset(storage_.path, &offset_) != 0)
            return -1;
        // A storage shorter than its listed size leaves the tail at 0xFF, the value of erased
        // flash.
        image_.assign(kImageSize, 0xFF);
        if (prod_storage_read(storage_, &image_) != 0)
            return -1;
        imageEnd_ = static_cast<size_t>(std::min<uint64_t>(storage_.size, kImageSize));
        return prod_block_read(Region(), RegionLength(), false, &list_, &writeTime_);
    }

    // Both clamp, so an image that ends before offset_ gives an empty region and not a pointer out
    // of range: with offset_ 0x10000 and imageEnd_ 0x8000, Region() points at 0x8000 and the
    // length is 0.
    uint8_t* Region() { return image_.data() + std::min(offset_, imageEnd_); }
    size_t RegionLength() const { return offset_ < imageEnd_ ? imageEnd_ - offset_ : 0; }

    int Import(const std::string& file)
    {
        std::vector<uint8_t> content;
        const int rc = prod_file_read(file, &content, kImageSize);
        if (rc == FILE_ERROR_OPEN) {
            prod_message("can't open: %s\n", file.c_str());
            return -1;
        }
        if (rc != 0) {
            prod_message("can't read: %s\n", file.c_str());
            return -1;
        }
        uint32_t writeTime = 0;
        // An import file begins with the block itself, as Export writes it, so offset_ plays no
        // part here.
        if (prod_block_read(content.data(), content.size(), false, &list_, &writeTime) != 0)
            return -1;
        if (options_.Has(OPTION_TIME))
            PrintBlockTime(file.c_str(), writeTime);
        return 0;
    }

    int Load(const std::string& name, const std::string& file)
    {
        std::vector<uint8_t> content;
        const int rc = prod_file_read(file, &content, kLoadMax);
        if (rc == FILE_ERROR_OPEN) {
            prod_message("unable to open file: %s\n", file.c_str());
            return -1;
        }
        if (rc != 0) {
            prod_message("can't read: %s\n", file.c_str());
            return -1;
        }
        // The bytes go in as they are, without the line break that --set adds. An empty file is
        // refused here because of its length 0.
        return prod_param_set(list_, name, content.data(), content.size());
    }

    int Get(const std::string& name)
    {
        const SParam* param = prod_param_find(list_, name);
        if (!param) {
            prod_message("param %s not found\n", name.c_str());
            return -1;
        }
        // Values are raw bytes that may contain zeros, hence fwrite with a length and no added
        // line break.
        if (std::fwrite(param->data.data(), 1, param->data.size(), stdout) != param->data.size())
            return -1;
        return 0;
    }

    int Save(const std::string& name, const std::string& file)
    {
        const SParam* param = prod_param_find(list_, name);
        if (!param) {
            prod_message("param %s not found\n", name.c_str());
            return -1;
        }
        const int rc = prod_file_write(file, param->data.data(), param->data.size());
        if (rc == FILE_ERROR_OPEN) {
            prod_message("unable to open file: %s\n", file.c_str());
            return -1;
        }
        if (rc != 0) {
            prod_message("failed to write to file: %s\n", file.c_str());
            return -1;
        }
        return 0;
    }

    void List()
    {
        std::printf("List of parameters:\n");
        for (const SParam& param : list_)
            std::printf("  %s (%d bytes)\n", param.name.c_str(), static_cast<int>(param.data.size()));
    }

    int Export(const std::string& file)
    {
        std::vector<uint8_t> region(kImageSize);
        size_t size = 0;
        if (prod_block_write(region.data(), region.size(), list_, Now(), &size) != 0)
            return -1;
        const int rc = prod_file_write(file, region.data(), size);
        if (rc == FILE_ERROR_OPEN) {
            prod_message("can't open: %s\n", file.c_str());
            return -1;
        }
        if (rc != 0) {
            prod_message("failed to write to file\n");
            return -1;
        }
        return 0;
    }

    int Write()
    {
        // The storage is erased whole but only the image is written back; a
        // larger partition would lose everything past the image.
        if (storage_.size > kImageSize) {
            prod_message("%s is larger than %u bytes, refusing to write it\n", storage_.path.c_str(),
                         static_cast<unsigned>(kImageSize));
            return -1;
        }
        // The block is built in image_ before anything is erased, so a failure here leaves the
        // storage intact.
        if (prod_block_write(Region(), RegionLength(), list_, Now(), nullptr) != 0)
            return -1;
        // prod_storage_offset gives 0 for disks and a non-zero offset for the mtd devices, so the
        // offset also tells whether the storage must be erased first.
        const bool flash = offset_ != 0;
        if (flash && prod_flash_erase(storage_.path) != 0)
            return -1;
        return prod_storage_write(storage_, image_.data(), imageEnd_, flash);
    }

    const SOptions& options_;
    SStorage storage_;
    size_t offset_ = 0;
    std::vector<uint8_t> image_;
    // End of the part of image_ that exists in the storage; image_ itself is kImageSize bytes long
    // once loaded.
    size_t imageEnd_ = 0;
    ParamList list_;
    uint32_t writeTime_ = 0;
};

}  // namespace

int prod_main(int argc, char** argv)
{
    const char* program = argc > 0 ? argv[0] : "prod";
    SOptions options;
    int rc = 0;
    if (prod_options_parse(argc, argv, &options) != 0) {
        prod_print_help(stdout, program);
        prod_print_version(stdout);
        rc = -1;
    } else if (options.Has(OPTION_HELP)) {
        prod_print_help(stdout, program);
        prod_print_version(stdout);
    } else if (options.Has(OPTION_VERSION)) {
        prod_print_version(stdout);
    } else {
        rc = Run(options).Execute();
    }
    // Buffered output may fail only now, for example on a full disk, and must still change the
    // exit status.
    if (std::fflush(stdout) != 0)
        rc = -1;
    if (rc != 0) {
        prod_message("error\n");
        return 1;
    }
    return 0;
}

}  // namespace Prod
}  // namespace Tarnweld
