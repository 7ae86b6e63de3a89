"""The three corpora the benchmarks run on, made once and reused while they stay the same.

R holds every HTML page that some documentation packages install; B is one big generated page and
M many small generated pages, both with the densities measured on R (bytes per tag, per link, per
line, value lengths, upper case). Each corpus folder comes with a profile (its densities, as JSON)
and a stamp: the hash of this file and of what the corpus was made from. A corpus is made again
only when its stamp changes.

    python3 bench/corpus.py [R|B|M ...]     makes (or reuses) the corpora in bench/corpora/
"""
import fnmatch
import hashlib
import inspect
import json
import os
import random
import re
import shutil
import subprocess
import sys

DOC_PACKAGES = ('python3.11-doc', 'postgresql-doc-15', 'libstdc++-12-doc')
BIG_SIZE = 1 << 30  # corpus B: bytes in its one page
MANY_PAGES = 100000  # corpus M: number of pages
MANY_SIZE = 2048  # corpus M: mean page size in bytes
PROFILE_SAMPLE = 64 << 20  # bytes of B and M read to check their densities
ABOUT = {'R': 'real pages from ' + ', '.join(DOC_PACKAGES[:-1]) + ' and ' + DOC_PACKAGES[-1],
         'B': 'one big generated page with the densities of R',
         'M': 'many small generated pages with the densities of R'}

TAG_RE = re.compile(rb'<[^>]*>?')  # a tag: from '<' to the next '>' (or the end of the page)
MARK = b'href="'


def profile(pages):
    """Counts pages, bytes, lines, tags and the links inside tags over byte strings."""
    st = dict(pages=0, bytes=0, lines=0, tags=0, tag_bytes=0, empty_gaps=0, hrefs=0,
              href_tags=0, href_tag_bytes=0, upper=0, mixed=0, dotted=0, value_bytes=0)
    for data in pages:
        st['pages'] += 1
        st['bytes'] += len(data)
        st['lines'] += data.count(b'\n')
        low = data.lower()
        prev = 0
        for m in TAG_RE.finditer(low):
            s, e = m.span()
            st['tags'] += 1
            st['tag_bytes'] += e - s
            st['empty_gaps'] += s == prev
            prev = e
            i = low.find(MARK, s, e)
            if i < 0:
                continue
            st['href_tags'] += 1
            st['href_tag_bytes'] += e - s
            while i >= 0:
                st['hrefs'] += 1
                word = data[i:i + 4]
                st['upper'] += word == b'HREF'
                st['mixed'] += word not in (b'HREF', b'href')
                j = data.find(b'"', i + 6)
                j = len(data) if j < 0 else j
                st['value_bytes'] += j - i - 6
                st['dotted'] += b'.' in data[i + 6:j]
                i = low.find(MARK, i + 6, e)
    t, h = max(st['tags'], 1), max(st['hrefs'], 1)
    st.update(bytes_per_tag=st['bytes'] / t, bytes_per_href=st['bytes'] / h,
              bytes_per_line=st['bytes'] / max(st['lines'], 1), tag_len=st['tag_bytes'] / t,
              href_tag_len=st['href_tag_bytes'] / max(st['href_tags'], 1),
              empty_gap_share=st['empty_gaps'] / t, value_len=st['value_bytes'] / h,
              dotted_share=st['dotted'] / h, upper_share=st['upper'] / h,
              mixed_share=st['mixed'] / h)
    return st


def read_pages(folder, limit):
    """Yields the pages of folder in name order, stopping after about limit bytes (0: all)."""
    total = 0
    for name in sorted(os.listdir(folder)):
        if not fnmatch.fnmatch(name, '*.htm*'):
            continue
        with open(os.path.join(folder, name), 'rb') as f:
            data = f.read(limit - total if limit else -1)
        total += len(data)
        yield data
        if limit and total >= limit:
            return


def copy_real(dest, pkgs):
    """Copies every regular *.htm* file the packages installed under /usr/share/doc, flat."""
    n = 0
    for pkg in pkgs:
        listed = subprocess.run(['dpkg', '-L', pkg], check=True, capture_output=True,
                                text=True).stdout.split('\n')
        for path in sorted(listed):
            base = os.path.basename(path)
            if (path.startswith('/usr/share/doc/') and fnmatch.fnmatch(base, '*.htm*')
                    and os.path.isfile(path) and not os.path.islink(path)):
                n += 1
                shutil.copyfile(path, os.path.join(dest, '%05d-%s' % (n, base)))
    return n


WORDS = (b'the of and to in is for with on that by this as be are from it or an at which function '
         b'value returns string object type module class data file list used can if not method '
         b'name default new use see section example table index option error return number set '
         b'first each only when will call argument buffer stream iterator container').split()
TAG_NAMES = b'p div span li ul code em td tr pre b dt dd h2 h3 tt table strong var dl th i'.split()
ATTRS = b'class id title style name lang role'.split()


def words(rng, n, sep=b' '):
    """Random words joined by sep, at least n bytes long (one word at least)."""
    out = [rng.choice(WORDS)]
    size = len(out[0])
    while size < n:
        w = rng.choice(WORDS)
        out.append(w)
        size += len(w) + len(sep)
    return sep.join(out)


def length(rng, scale):
    return int(rng.expovariate(1 / scale)) if scale > 0 else 0


def calibrated(make, target, n, rng):
    """A pool of n items from make(rng, scale), with scale tuned so the mean length is target."""
    lo, hi = 0.0, max(4 * target, 8.0)
    for _ in range(12):  # bisection on a small probe pool
        mid = (lo + hi) / 2
        probe = random.Random(7)
        mean = sum(len(make(probe, mid)) for _ in range(4000)) / 4000
        lo, hi = (mid, hi) if mean < target else (lo, mid)
    return [make(rng, (lo + hi) / 2) for _ in range(n)]


def make_value(rng, scale, dotted):
    n = length(rng, scale)
    r = rng.random()
    if dotted:
        if r < 0.6:
            frag = b'#' + words(rng, 6, b'-') if rng.random() < 0.4 else b''
            return words(rng, n - 5 - len(frag), b'/') + b'.html' + frag
        if r < 0.8:
            return b'../' + words(rng, n - 7, b'_') + b'.htm'
        return b'https://www.' + words(rng, n - 16, b'.') + b'.org/'
    if r < 0.02:
        return b''
    if r < 0.7:
        return b'#' + words(rng, n - 1, b'-')
    if r < 0.9:
        return words(rng, n - 1, b'/') + b'/'
    return b'?' + words(rng, n - 3, b'=') + b'=1'


def make_href_tag(rng, scale, value, upper, mixed):
    u = rng.random()
    word = b'HREF' if u < upper else b'Href' if u < upper + mixed else b'href'
    a = b'A' if word == b'HREF' else b'a'
    attr = b'="' + value + b'"'
    r = rng.random()
    if r < 0.4:
        return b'<' + a + b' class="' + words(rng, length(rng, scale)) + b'" ' + word + attr + b'>'
    if r < 0.8:
        return b'<' + a + b' ' + word + attr + b'>'
    if r < 0.9:
        return b'<' + a + b' ' + word + attr + b' title="' + words(rng, length(rng, scale)) + b'">'
    return b'<link rel="stylesheet" type="text/css" ' + word + attr + b'>'


def make_plain_tag(rng, scale):
    r = rng.random()
    name = rng.choice(TAG_NAMES)
    if r < 0.45:
        return b'</' + name + b'>'
    if r < 0.6:
        return b'<' + name + b'>'
    if r < 0.62:
        return b'<br>'
    if r < 0.63:  # near misses: a link without the double quote
        return b'<a href=' + words(rng, 8, b'_') + b'.html>'
    if r < 0.64:
        return b"<a href='" + words(rng, 8, b'_') + b".html'>"
    attrs = [rng.choice(ATTRS) + b'="' + words(rng, length(rng, scale), b'-') + b'"'
             for _ in range(rng.randint(1, 2))]
    return b'<' + name + b' ' + b' '.join(attrs) + b'>'


def build_units(p, seed, count=1 << 18):
    """A pool of units (text, then one tag) whose mixture has the densities of profile p."""
    rng = random.Random(seed)
    href_share = p['bytes_per_tag'] / p['bytes_per_href']  # tags that hold a link
    upper = max(p['upper_share'], 0.05)  # real pages rarely have upper case: take some anyway
    mixed = max(p['mixed_share'], 0.01)
    values = calibrated(lambda r, s: make_value(r, s, r.random() < p['dotted_share']),
                        p['value_len'], 8192, rng)
    href_tags = calibrated(lambda r, s: make_href_tag(r, s, r.choice(values), upper, mixed),
                           p['href_tag_len'], 8192, rng)
    plain_len = (p['tag_len'] - href_share * p['href_tag_len']) / (1 - href_share)
    plain_tags = calibrated(make_plain_tag, plain_len, 32768, rng)
    tag_mean = (href_share * sum(map(len, href_tags)) / len(href_tags)
                + (1 - href_share) * sum(map(len, plain_tags)) / len(plain_tags))
    newline = min(1.0, p['bytes_per_tag'] / p['bytes_per_line'])  # units ending a line
    gap = max(0.0, p['bytes_per_tag'] - tag_mean - newline)  # text bytes per unit
    empty = min(p['empty_gap_share'] / (1 - newline), 0.95)  # units with no text at all
    texts = calibrated(lambda r, s: words(r, length(r, s)), gap / (1 - empty), 65536, rng)
    units = []
    for _ in range(count):
        text = b'' if rng.random() < empty else rng.choice(texts)
        if rng.random() < newline:
            text += b'\n'
        tag = rng.choice(href_tags) if rng.random() < href_share else rng.choice(plain_tags)
        units.append(text + tag)
    return units


HEAD = (b'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n<title>%s</title>\n'
        b'</head>\n<body>\n')
FOOT = b'\n</body>\n</html>\n'


def body_profile(p, page_size, head):
    """The densities a page body needs so that head + body + foot has the densities of p."""
    h = profile([head + FOOT])
    body = page_size - h['bytes']
    tags = page_size / p['bytes_per_tag'] - h['tags']
    q = dict(p)
    q.update(bytes_per_tag=body / tags,
             bytes_per_href=body / (page_size / p['bytes_per_href'] - h['hrefs']),
             bytes_per_line=body / (page_size / p['bytes_per_line'] - h['lines']),
             tag_len=(page_size / p['bytes_per_tag'] * p['tag_len'] - h['tag_bytes']) / tags)
    return q


def gen_big(p, path, size):
    head = HEAD % b'One big page'
    units = build_units(p, 1)
    rng = random.Random(2)
    k = int((1 << 20) * len(units) / sum(map(len, units)))  # units in about 1 MiB
    with open(path, 'wb') as f:
        f.write(head)
        left = size - len(head) - len(FOOT)
        while left > 4 << 20:
            block = b''.join(rng.choices(units, k=k))
            f.write(block)
            left -= len(block)
        tail = []
        while True:
            u = rng.choice(units)
            if len(u) > left:
                break
            tail.append(u)
            left -= len(u)
        f.write(b''.join(tail) + b'.' * left + FOOT)


def gen_many(p, folder, pages, mean_size):
    head = HEAD % b'Page 000000'
    units = build_units(body_profile(p, mean_size, head), 3)
    unit_mean = sum(map(len, units)) / len(units)
    rng = random.Random(4)
    for i in range(1, pages + 1):
        head = HEAD % (b'Page %06d' % i)
        size = rng.randint(mean_size * 3 // 4, mean_size * 5 // 4) - len(head) - len(FOOT)
        body = b''.join(rng.choices(units, k=max(1, round(size / unit_mean))))
        with open(os.path.join(folder, 'p%06d.html' % i), 'wb') as f:
            f.write(head + body + FOOT)


def generator_hash():
    """The hash of the code and the settings that decide a corpus's bytes and its profile: when
    they change, the corpora are made again."""
    parts = [inspect.getsource(f) for f in (
        profile, read_pages, copy_real, words, length, calibrated, make_value, make_href_tag,
        make_plain_tag, build_units, body_profile, gen_big, gen_many, write_profile)]
    parts += [repr(v) for v in (TAG_RE.pattern, MARK, WORDS, TAG_NAMES, ATTRS, HEAD, FOOT,
                                BIG_SIZE, MANY_PAGES, MANY_SIZE, PROFILE_SAMPLE)]
    return hashlib.sha256('\n'.join(parts).encode()).hexdigest()[:16]


def file_hash(path):
    with open(path, 'rb') as f:
        return hashlib.sha256(f.read()).hexdigest()[:16]


def package_versions(pkgs):
    out = subprocess.run(['dpkg-query', '-W', '-f=${Package}=${Version} '] + list(pkgs),
                         check=True, capture_output=True, text=True).stdout
    return out.strip()


def write_profile(folder, path, st):
    """Completes st with the pages and bytes of the whole corpus (its densities come from the
    part that was read) and writes it to path."""
    names = [n for n in os.listdir(folder) if fnmatch.fnmatch(n, '*.htm*')]
    st['sampled_bytes'] = st['bytes']
    st['pages'] = len(names)
    st['bytes'] = sum(os.path.getsize(os.path.join(folder, n)) for n in names)
    with open(path, 'w') as f:
        json.dump(st, f, indent=1)


def say(text):
    print('bench: ' + text, file=sys.stderr, flush=True)


class Corpora:
    """The corpora under one folder: NAME/ (the pages), NAME.profile.json and NAME.stamp."""

    def __init__(self, root):
        self.root = root

    def folder(self, name):
        return os.path.join(self.root, name)

    def profile_path(self, name):
        return os.path.join(self.root, name + '.profile.json')

    def profile(self, name):
        with open(self.profile_path(name)) as f:
            return json.load(f)

    def _prepare(self, name, stamp, make):
        """Reuses NAME when its stamp matches, else runs make(folder) -> profile into a temporary
        folder, renames it and writes the stamp last (an interrupted run leaves no stamp)."""
        folder, prof = self.folder(name), self.profile_path(name)
        marker = os.path.join(self.root, name + '.stamp')
        try:
            with open(marker) as f:
                same = f.read().strip() == stamp
        except OSError:
            same = False
        if same and os.path.isdir(folder) and os.path.isfile(prof):
            say('corpus %s: reusing %s' % (name, folder))
            return
        say('corpus %s: making %s' % (name, folder))
        os.makedirs(self.root, exist_ok=True)
        for path in (marker, prof):
            if os.path.exists(path):
                os.remove(path)
        for path in (folder, folder + '.tmp'):
            shutil.rmtree(path, ignore_errors=True)
        os.mkdir(folder + '.tmp')
        st = make(folder + '.tmp')
        write_profile(folder + '.tmp', prof, st)
        os.rename(folder + '.tmp', folder)
        with open(marker, 'w') as f:
            f.write(stamp + '\n')

    def prepare(self, name):
        """Makes or reuses corpus NAME (R, B or M); B and M need R, so R is made first."""
        gen = generator_hash()
        if name == 'R':
            def make(dest):
                copy_real(dest, DOC_PACKAGES)
                return profile(read_pages(dest, 0))
            self._prepare('R', 'generator %s; packages %s' % (gen, package_versions(DOC_PACKAGES)),
                          make)
            if self.profile('R')['pages'] == 0:
                sys.exit('bench: error: corpus R is empty: the packages %s installed no pages '
                         'under /usr/share/doc (a dpkg path-exclude in /etc/dpkg/dpkg.cfg.d/ may '
                         'drop them)' % ' '.join(DOC_PACKAGES))
        else:
            self.prepare('R')
            r_profile, r_hash = self.profile('R'), file_hash(self.profile_path('R'))
            if name == 'B':
                def make(dest):
                    gen_big(r_profile, os.path.join(dest, 'big.html'), BIG_SIZE)
                    return profile(read_pages(dest, PROFILE_SAMPLE))
                stamp = 'size %d' % BIG_SIZE
            elif name == 'M':
                def make(dest):
                    gen_many(r_profile, dest, MANY_PAGES, MANY_SIZE)
                    return profile(read_pages(dest, PROFILE_SAMPLE))
                stamp = 'pages %d of %d' % (MANY_PAGES, MANY_SIZE)
            else:
                raise ValueError('no corpus ' + name)
            self._prepare(name, 'generator %s; R profile %s; %s' % (gen, r_hash, stamp), make)
        self.describe(name)

    def describe(self, name):
        p = self.profile(name)
        sampled = ('' if p['sampled_bytes'] >= p['bytes'] else
                   ', densities from the first %.0f MiB' % (p['sampled_bytes'] / 2**20))
        say('corpus %s: %d page%s, %.1f MiB (%d bytes); %.1f bytes per tag, %.1f bytes per '
            'href%s' % (name, p['pages'], 's'[:p['pages'] != 1], p['bytes'] / 2**20, p['bytes'],
                        p['bytes_per_tag'], p['bytes_per_href'], sampled))


def main(argv):
    names = argv or ['R', 'B', 'M']
    for name in names:
        if name not in ABOUT:
            sys.exit('bench: error: unknown corpus %r (expected R, B or M)' % name)
    corpora = Corpora(os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpora'))
    for name in names:
        corpora.prepare(name)


if __name__ == '__main__':
    main(sys.argv[1:])
