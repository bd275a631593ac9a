/*
 * Turns JSON label files into darknet text files, one for each image that has boxes.
 * darknet_split() walks the image names, pairs each with its label file by stem, and gives the
 * parsed boxes and the image size to darknet_lines() for the text. An error in a box leaves as an
 * exception before that image's file is written, while files written for earlier images stay.
 */
#include "core/dataset/darknet.hpp"

#include "core/common/float_text.hpp"
#include "core/fs/files.hpp"
#include "core/fs/text.hpp"

namespace orvex::dataset {

std::string darknet_lines(const Json::array_t& boxes, const ClassIndex& classes, long width, long height) {
    std::string out;
    bool first = true;
    for (const Json& box : boxes) {
        const Json& id = member(box, "class_id");
        // The lookup goes through class_key(), so an id of 3 and one of 3.0 find the same class.
        auto found = classes.find(class_key(id));
        if (found == classes.end()) throw TranslationError(TranslationError::Kind::missing, repr_of(id));
        double x = as_number(member(box, "x"), "x");
        double y = as_number(member(box, "y"), "y");
        double w = as_number(member(box, "width"), "width");
        double h = as_number(member(box, "height"), "height");
        // Checked here because dividing doubles by zero would give infinity or NaN rather than an
        // error. Being inside the loop, it doesn't reject a zero size when there are no boxes.
        if (width == 0 || height == 0) throw TranslationError(TranslationError::Kind::zero, "float division by zero");
        double W = static_cast<double>(width), H = static_cast<double>(height);
        if (!first) out += '\n';
        first = false;
        out += std::to_string(found->second);
        out += ' ';
        // x and y are the box's corner, so half the size is added to reach the centre: x 10 and
        // width 20 in an image 100 wide give (10 + 10) / 100 = 0.2.
        out += float_repr((x + w / 2) / W);
        out += ' ';
        out += float_repr((y + h / 2) / H);
        out += ' ';
        out += float_repr(w / W);
        out += ' ';
        out += float_repr(h / H);
    }
    return out;
}

void darknet_split(const std::string& source_images, const std::string& source_labels,
                   const std::string& target_labels, const std::vector<std::string>& image_names,
                   const ClassIndex& classes, const SizeReader& size_of, const std::function<void()>& step) {
    for (const std::string& file_name : image_names) {
        std::string name = fs::without_extension(file_name);
        std::string source_label = fs::join(source_labels, name + ".json");
        if (fs::is_file(source_label)) {
            std::string target_label = fs::join(target_labels, name + ".txt");
            Json document = read_json_file(source_label);
            // boxes refers into document, which must therefore live until the lines are built.
            const Json::array_t& boxes = boxes_of(document, source_label);
            auto [width, height] = size_of(fs::join(source_images, file_name));
            std::string lines = darknet_lines(boxes, classes, width, height);
            // Without boxes no file is written, and one already at the target is left alone.
            if (!lines.empty()) {
                try {
                    fs::write_text_file(target_label, lines);
                } catch (...) {
                    throw TranslationError(TranslationError::Kind::text_file, target_label);
                }
            }
        }
        // Runs for images without a label file too, so progress matches the number of names.
        if (step) step();
    }
}

}  // namespace orvex::dataset
