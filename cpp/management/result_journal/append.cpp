// append: one result as one journal line, with the images of NG and ERROR results.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "management/result_journal/journal.hpp"

namespace tavro::journal {

namespace {

// Most names `<stem>-N` tried before the image of a result is given up.
constexpr int kMaxStemTries = 10000;

// A character that may not stand in a file name: separators, the drive colon
// and control characters.
bool unsafe_in_name(Py_UCS4 ch) { return ch < 32 || ch == '/' || ch == '\\' || ch == ':'; }

nb::str safe_name(nb::handle text) {
  PyObject* s = text.ptr();
  if (!PyUnicode_CheckExact(s)) raise_with(PyExc_TypeError, "a file-name stem must be text");
  Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  PyObject* out = PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(s));
  if (!out) raise_pending();
  int out_kind = PyUnicode_KIND(out);
  void* out_data = PyUnicode_DATA(out);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 ch = PyUnicode_READ(kind, data, i);
    PyUnicode_WRITE(out_kind, out_data, i, unsafe_in_name(ch) ? Py_UCS4('_') : ch);
  }
  return nb::steal<nb::str>(out);
}

// `<int(inspected_at * 1000)>_<frame_id>_<verdict value>`, made safe as a file name.
nb::str make_stem(nb::handle result) {
  nb::object at = result.attr("inspected_at");
  if (!PyNumber_Check(at.ptr()))
    raise_with(PyExc_TypeError,
               std::string("inspected_at must be a number, not ") + Py_TYPE(at.ptr())->tp_name);
  nb::object scaled = nb::steal(PyNumber_Multiply(at.ptr(), nb::int_(1000).ptr()));
  if (!scaled.is_valid()) raise_pending();
  nb::object ms = nb::steal(PyNumber_Long(scaled.ptr()));
  if (!ms.is_valid()) raise_pending();
  // Joined as exact texts: str() may return a subclass whose "+" returns anything.
  nb::object stem = nb::steal(PyUnicode_FromFormat("%S_%S_%S", str_of(ms).ptr(),
                                                   str_of(result.attr("frame_id")).ptr(),
                                                   str_of(result.attr("verdict").attr("value")).ptr()));
  if (!stem.is_valid()) raise_pending();
  return safe_name(stem);
}

// Creates `path` exclusively: 0, or the error (EEXIST when it is taken).
int create_new(const fs::path& path) {
  Fd fd(open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0666));
  if (!fd) return -fd.get();
  return 0;
}

std::string numbered(const std::string& stem, int n) {
  return n == 1 ? stem : stem + "-" + std::to_string(n);
}

// The stem claimed for one result's files: its number (0 when none could be
// claimed) and whether the heat-map name was claimed as well.
struct StemClaim {
  int n = 0;
  bool heat = false;
};

// The first stem among `stem`, `stem-2`, `stem-3`, ... whose image and heat-map
// names are both free, claimed by creating both files exclusively (so that two
// appends never pick the same names). A heat-map name that the file system
// cannot hold (too long, where the image's name still fits) leaves the image
// its name alone.
StemClaim claim_stem(const fs::path& folder, const std::string& stem) {
  for (int n = 1; n <= kMaxStemTries; ++n) {
    std::string s = numbered(stem, n);
    fs::path image = folder / (s + ".jpg");
    int err = create_new(image);
    if (err == EEXIST) continue;
    if (err != 0) return {};
    err = create_new(folder / (s + "_heat.jpg"));
    if (err == 0) return {n, true};
    if (err != EEXIST) return {n, false};
    remove_file(image);
  }
  return {};
}

// The two files claimed for one result's images. A file that was not written in
// the end is removed again, on every path out of append.
struct Claim {
  fs::path image, heat;
  nb::str image_name, heat_name;
  bool claimed = false, heat_claimed = false;
  bool image_placeholder = false, heat_placeholder = false;

  Claim() = default;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;
  ~Claim() {
    if (image_placeholder) remove_file(image);
    if (heat_placeholder) remove_file(heat);
  }
  bool ok() const { return claimed; }
};

void claim_names(nb::handle folder, nb::handle stem, Claim& claim) {
  fs::path dir = to_fspath(folder);
  std::string stem_bytes = fs_encode(stem);
  StemClaim got;
  {
    ReleaseGil release;
    got = claim_stem(dir, stem_bytes);
  }
  int n = got.n;
  if (n == 0) return;
  std::string s = numbered(stem_bytes, n);
  claim.image = dir / (s + ".jpg");
  claim.claimed = claim.image_placeholder = true;
  if (got.heat) {
    claim.heat = dir / (s + "_heat.jpg");
    claim.heat_claimed = claim.heat_placeholder = true;
  }
  nb::str base = n == 1 ? nb::borrow<nb::str>(stem) : nb::str("{}-{}").format(stem, n);
  claim.image_name = nb::str(base + nb::str(".jpg"));
  claim.heat_name = nb::str(base + nb::str("_heat.jpg"));
}

// cv2.imwrite(path, image): true when OpenCV reports the file written. The
// encoder releases the GIL itself.
bool write_jpeg(const fs::path& path, nb::handle image) {
  nb::object written = host_attr("cv2", "imwrite")(path_str(path), image);
  return truthy(written);
}

// The heat-map image that the Base64 text `overlay` encodes, or None.
nb::object decode_overlay(nb::handle overlay) {
  nb::object raw = host_attr("base64", "b64decode")(overlay);
  nb::object bytes = host_attr("numpy", "frombuffer")(raw, nb::arg("dtype") = host_attr("numpy", "uint8"));
  return host_attr("cv2", "imdecode")(bytes, host_attr("cv2", "IMREAD_COLOR"));
}

// Saves the cropped image and the heat-map of an NG or ERROR result and names
// them in `record`. Failures of the saving itself are absorbed.
void save_images(nb::handle folder, nb::handle result, nb::handle image, nb::dict& record) {
  nb::str stem = make_stem(result);
  Claim claim;
  try {
    claim_names(folder, stem, claim);
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;  // a name the file system cannot hold
  }
  if (claim.ok()) {
    try {
      nb::object cropped = self.attr("_crop")(image, result.attr("roi"));
      if (write_jpeg(claim.image, cropped)) {
        claim.image_placeholder = false;
        record["image"] = claim.image_name;
      }
    } catch (nb::python_error& e) {
      if (!is_ordinary(e)) throw;
    }
  }
  nb::object overlay = result.attr("overlay");
  if (!truthy(overlay) || !claim.heat_claimed) return;
  try {
    nb::object heat = decode_overlay(overlay);
    if (!heat.is_none() && write_jpeg(claim.heat, heat)) {
      claim.heat_placeholder = false;
      record["heatmap"] = claim.heat_name;
    }
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;
  }
}

// {k: v for k, v in details.items() if k != "overlay"}
nb::dict details_without_overlay(nb::handle details) {
  nb::dict out;
  nb::str overlay("overlay");
  for (nb::handle item : details.attr("items")()) {
    nb::object key = item[0];
    if (compare(key, overlay, Py_NE)) out[key] = item[1];
  }
  return out;
}

// Appends `buf` (a line break, then each record followed by a line break) to
// the journal in one write, leaving out the leading break unless the file ends
// inside a line (a line torn by a crash), so that no record joins that fragment.
// The file lock keeps another process's write from being half-visible to that
// test. `whole`: when the write fails part-way, the file is cut back to its size
// before it, so that no record of `buf` stays half-written or written at all.
int append_lines(const fs::path& path, const std::string& buf, bool whole) {
  // Opened for reading too, to see the last byte; but a journal that is not a
  // regular file (a pipe) is opened for writing only, as it would be in text mode.
  StatResult before = stat_path(path);
  bool regular = before.err == ENOENT || (before.err == 0 && S_ISREG(before.mode));
  int flags = O_APPEND | O_CREAT;
  int fd = open_file(path, (regular ? O_RDWR : O_WRONLY) | flags, 0666);
  if (fd == -EACCES && regular) fd = open_file(path, O_WRONLY | flags, 0666);
  if (fd < 0) return -fd;
  Fd file(fd);
  if (int err = lock_file(fd, LOCK_EX)) return err;
  std::size_t skip = 1;
  struct stat st;
  bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (sized && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n' && last != '\r') skip = 0;
  }
  int err = write_all(fd, buf.data() + skip, buf.size() - skip);
  if (err && whole && sized) {
    while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {
    }
  }
  int cerr = file.close();
  return err ? err : cerr;
}

int append_line(const fs::path& path, const std::string& buf) { return append_lines(path, buf, false); }

// The journal record of one result, without image names.
nb::dict record_of(nb::handle result) {
  nb::dict record;
  record["ts"] = result.attr("inspected_at");
  record["frame_id"] = result.attr("frame_id");
  record["verdict"] = result.attr("verdict").attr("value");
  record["score"] = result.attr("score");
  record["threshold"] = result.attr("threshold");
  record["module"] = result.attr("module");
  record["elapsed_ms"] = builtin("round")(result.attr("elapsed_ms"), 2);
  record["details"] = details_without_overlay(result.attr("details"));
  return record;
}

nb::dict record(nb::handle, nb::handle result) { return record_of(result); }

// Writes the encoded `record` as the journal's next line.
void write_line(nb::handle self_, nb::handle folder, const nb::dict& record) {
  // The whole line is encoded before the file is touched.
  nb::object text = host_attr("json", "dumps")(record, nb::arg("ensure_ascii") = false);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!utf8) raise_pending();
  std::string buf;
  buf.reserve(static_cast<std::size_t>(size) + 2);
  buf += '\n';
  buf.append(utf8, static_cast<std::size_t>(size));
  buf += '\n';
  fs::path journal = to_fspath(folder) / "results.jsonl";

  LockHold hold(self_);
  int err;
  {
    ReleaseGil release;
    err = append_line(journal, buf);
  }
  hold.release();
  if (err) raise_errno(err, journal);
}

bool keeps_images_of(nb::handle result) {
  nb::object verdict = result.attr("verdict");
  nb::object kinds = host_attr("tavro.schemas.common", "Verdict");
  return verdict.equal(kinds.attr("NG")) || verdict.equal(kinds.attr("ERROR"));
}

// Journals one result; the record as its line holds it.
nb::dict append_record(nb::handle self_, nb::handle product_id, nb::handle result, nb::handle image) {
  nb::object folder = log_dir(self_, product_id);
  nb::dict record = record_of(result);
  if (!image.is_none() && keeps_images_of(result)) save_images(folder, result, image, record);
  write_line(self_, folder, record);
  return record;
}

void append(nb::handle self_, nb::handle product_id, nb::handle result, nb::handle image) {
  append_record(self_, product_id, result, image);
}

// Writes the bytes of `data` (any buffer) into the claimed file `path`; true
// when they were all written. The GIL is released while writing.
bool write_bytes(const fs::path& path, nb::handle data) {
  Py_buffer view;
  if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) raise_pending();
  int err;
  {
    ReleaseGil release;
    Fd fd(open_file(path, O_WRONLY | O_TRUNC));
    err = fd ? write_all(fd.get(), view.buf, static_cast<std::size_t>(view.len)) : -fd.get();
    if (err == 0) err = fd.close();
  }
  PyBuffer_Release(&view);
  return err == 0;
}

// Saves the images of an NG or ERROR result, already encoded as JPEG, under the
// names append would give them; the names written, as `image` and `heatmap`.
nb::dict store_images(nb::handle self_, nb::handle product_id, nb::handle result, nb::handle image_jpeg,
                      nb::handle heatmap_jpeg) {
  nb::dict names;
  nb::object folder = log_dir(self_, product_id);
  if (image_jpeg.is_none() || !keeps_images_of(result)) return names;
  nb::str stem = make_stem(result);
  Claim claim;
  try {
    claim_names(folder, stem, claim);
  } catch (nb::python_error& e) {
    if (!is_ordinary(e)) throw;
  }
  if (!claim.ok()) return names;
  if (write_bytes(claim.image, image_jpeg)) {
    claim.image_placeholder = false;
    names["image"] = claim.image_name;
  }
  if (!heatmap_jpeg.is_none() && claim.heat_claimed && write_bytes(claim.heat, heatmap_jpeg)) {
    claim.heat_placeholder = false;
    names["heatmap"] = claim.heat_name;
  }
  return names;
}

// Journals one result whose images store_images saved; `stored` is what it returned.
nb::dict append_stored(nb::handle self_, nb::handle product_id, nb::handle result, nb::handle stored) {
  nb::object folder = log_dir(self_, product_id);
  nb::dict record = record_of(result);
  if (!stored.is_none()) {
    for (const char* key : {"image", "heatmap"}) {
      nb::object name = stored.attr("get")(key);
      if (PyUnicode_Check(name.ptr())) record[key] = name;
    }
  }
  write_line(self_, folder, record);
  return record;
}

// Journals several results whose images store_images saved, in the order given,
// in one write: `items` holds (result, stored) pairs. Whole or not at all: on an
// error no line of the batch stays in the journal. The records, as their lines hold them.
nb::list append_stored_many(nb::handle self_, nb::handle product_id, nb::handle items) {
  nb::object folder = log_dir(self_, product_id);
  nb::list records;
  std::string buf;
  buf += '\n';
  nb::object dumps = host_attr("json", "dumps");
  nb::object iterator = nb::steal(PyObject_GetIter(items.ptr()));
  if (!iterator.is_valid()) raise_pending();
  while (true) {
    nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
    if (!item.is_valid()) {
      if (PyErr_Occurred()) raise_pending();
      break;
    }
    nb::object pair = nb::steal(PySequence_Tuple(item.ptr()));
    if (!pair.is_valid()) raise_pending();
    if (PyTuple_GET_SIZE(pair.ptr()) != 2)
      raise_with(PyExc_ValueError, "each item must be a (result, stored) pair");
    nb::handle result = PyTuple_GET_ITEM(pair.ptr(), 0);
    nb::handle stored = PyTuple_GET_ITEM(pair.ptr(), 1);
    nb::dict record = record_of(result);
    if (!stored.is_none()) {
      for (const char* key : {"image", "heatmap"}) {
        nb::object name = stored.attr("get")(key);
        if (PyUnicode_Check(name.ptr())) record[key] = name;
      }
    }
    nb::object text = dumps(record, nb::arg("ensure_ascii") = false);
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) raise_pending();
    buf.append(utf8, static_cast<std::size_t>(size));
    buf += '\n';
    records.append(record);
  }
  if (records.size() == 0) return records;
  fs::path journal = to_fspath(folder) / "results.jsonl";
  LockHold hold(self_);
  int err;
  {
    ReleaseGil release;
    err = append_lines(journal, buf, true);
  }
  hold.release();
  if (err) raise_errno(err, journal);
  return records;
}

}  // namespace

void register_append(nb::handle cls) {
  add_method(cls, "append", exit_safe<&append>, nb::arg("product_id").none(), nb::arg("result").none(),
         nb::arg("image").none() = nb::none(),
         nb::sig("def append(self, product_id: str, result: tavro.schemas.common.InspectionResult, "
                 "image: numpy.ndarray | None = None) -> None"),
         "Journals one inspection result as one JSON line of the product's results.jsonl.\n\n"
         "For an NG or ERROR result with an image, the image cropped to the result's region\n"
         "of interest is saved as `<stem>.jpg` and its heat-map overlay as `<stem>_heat.jpg`\n"
         "(stem: milliseconds, frame id and verdict; `-2`, `-3`, ... is added when those\n"
         "names are taken), and the line names the files that were written. Saving images\n"
         "never fails the call; errors of the record and of the journal write propagate.");
  add_method(cls, "append_record", exit_safe<&append_record>, nb::arg("product_id").none(),
         nb::arg("result").none(), nb::arg("image").none() = nb::none(),
         nb::sig("def append_record(self, product_id: str, result: tavro.schemas.common.InspectionResult, "
                 "image: numpy.ndarray | None = None) -> dict[str, typing.Any]"),
         "Journals one inspection result as `append` does and returns the record as its\n"
         "line holds it, with the names of the image and heat-map files that were written\n"
         "(`image`, `heatmap`): what the rest of the line hands on needs no second guess.");
  add_method(cls, "store_images", exit_safe<&store_images>, nb::arg("product_id").none(),
         nb::arg("result").none(), nb::arg("image_jpeg").none() = nb::none(),
         nb::arg("heatmap_jpeg").none() = nb::none(),
         nb::sig("def store_images(self, product_id: str, result: tavro.schemas.common.InspectionResult, "
                 "image_jpeg: bytes | None = None, heatmap_jpeg: bytes | None = None) -> dict[str, str]"),
         "Saves the images of an NG or ERROR result that were encoded elsewhere (the image\n"
         "already cropped to the result's region of interest, both as JPEG bytes, written as\n"
         "they are) under the names `append` would give them, and returns the names written\n"
         "(`image`, `heatmap`) for `append_stored`. Nothing is saved for other verdicts or\n"
         "without an image; saving never fails the call. Safe from several processes.");
  add_method(cls, "append_stored", exit_safe<&append_stored>, nb::arg("product_id").none(),
         nb::arg("result").none(), nb::arg("stored").none() = nb::none(),
         nb::sig("def append_stored(self, product_id: str, result: tavro.schemas.common.InspectionResult, "
                 "stored: dict[str, str] | None = None) -> dict[str, typing.Any]"),
         "Journals one inspection result whose images `store_images` saved (`stored`: the\n"
         "names it returned) and returns the record as its line holds it. Nothing is encoded\n"
         "here: the line is the only work, as it is for a result without images.");
  add_method(cls, "append_stored_many", exit_safe<&append_stored_many>, nb::arg("product_id").none(),
         nb::arg("items").none(),
         nb::sig("def append_stored_many(self, product_id: str, items: collections.abc.Iterable["
                 "tuple[tavro.schemas.common.InspectionResult, dict[str, str] | None]]) -> "
                 "list[dict[str, typing.Any]]"),
         "Journals several results as `append_stored` does each, in the order given, in one\n"
         "write: `items` holds (result, stored) pairs. Whole or not at all: when the write\n"
         "fails, no line of the batch stays in the journal and the error propagates. The\n"
         "records, as their lines hold them.");
  add_method(cls, "record", exit_safe<&record>, nb::arg("result").none(),
         nb::sig("def record(self, result: tavro.schemas.common.InspectionResult) -> dict[str, typing.Any]"),
         "The record that `append` writes for `result`, without image names; writes nothing.");
}

}  // namespace tavro::journal
