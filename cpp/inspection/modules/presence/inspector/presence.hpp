// The presence inspector: teaches a product from good images (an averaged
// template and an automatic threshold), judges an image OK or NG by how far it
// departs from the template, and recalibrates the threshold with images of the
// fault. The image work and the threshold rules are the host's; this module
// owns the control flow, the bookkeeping and the layout of the records.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>

#include "common/interop.hpp"
#include "names.hpp"

namespace tavro::presence {

// The module itself: host modules and records are its attributes, read at
// every call so that a host can swap an implementation and a test can stub one.
extern SelfModule self;

// Host functions are read as `self.attr(names.detector).attr(names.preprocess)`:
// the interned names of names.hpp spare building a text object per lookup.
// `func(*args)` where the last len(kwnames) arguments are passed by the keywords
// named in the tuple `kwnames`.
nb::object call_kw(nb::handle func, std::initializer_list<nb::handle> args, nb::handle kwnames);
// The interpreter's built-in round(value, places), looked up at each call.
nb::object round_to(nb::handle value, int places);

// The inspection module's name, "presence", read from the instance.
nb::object name_of(nb::handle inspector);
// `int(mapping.get("template_size", detector.TEMPLATE_SIZE))`; the image
// module's size is only read when the mapping lacks the entry.
nb::object template_size(nb::handle mapping);
// `mapping.get(key, fallback)`.
nb::object get_or(nb::handle mapping, nb::handle key, nb::handle fallback);
// `detector.defect_score(detector.preprocess(image, size), template)`.
nb::object score_of(nb::handle image, nb::handle size, nb::handle tmpl);

nb::object teach(nb::handle inspector, nb::handle images, nb::handle config);
nb::object inspect(nb::handle inspector, nb::handle image, nb::handle model_state, nb::handle with_overlay);
nb::object calibrate_threshold(nb::handle inspector, nb::handle model_state, nb::handle good_images,
                               nb::handle defect_images);

// Builds PresenceInspector from the host's BaseInspector and registers it.
void define_class(nb::module_& m);

}  // namespace tavro::presence
