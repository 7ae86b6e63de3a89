"""Turns the raw results of one run (a folder measure.py wrote) into bench/RESULTS.md, the scaling
picture (an SVG drawn by gnuplot) and the table in README.md's performance section, between the
lines <!-- bench:begin --> and <!-- bench:end -->. Everything shown comes from that one folder.

    python3 bench/report.py RUN-FOLDER                 writes RESULTS.md and scaling.svg there
    python3 bench/report.py --record RUN-FOLDER        writes bench/RESULTS.md, bench/scaling.svg
                                                       and README.md's table
"""
import argparse
import json
import os
import subprocess
import sys
import textwrap

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
BEGIN, END = '<!-- bench:begin -->', '<!-- bench:end -->'
TOOLS = ('linkharvest', 'bound', 'rg')  # the tools timed on each number of cores
# linkharvest again on each number of cores, over the vystup.txt that the run before left.
REPLACING = 'linkharvest replacing'
# linkharvest built to open every page by the route of kernels without the one-call page open.
OLDER_OPEN = 'linkharvest, older page open'
MIB = 2**20


def secs(t):
    if t is None:
        return '–'
    if t >= 1:
        return '%.2f s' % t
    return '%.0f ms' % (t * 1000) if t >= 0.1 else '%.1f ms' % (t * 1000)


def ms(t):
    return '–' if t is None else '{:,.0f}'.format(t * 1000) if t >= 0.01 else '%.1f' % (t * 1000)


def size_text(n):
    return '%g GiB' % round(n / 2**30, 1) if n >= 2**30 else '%.0f MiB' % (n / MIB)


def times(a, b):
    return '–' if a is None or not b else '%.2f×' % (a / b)


class Run:
    """The results of one run, read from its folder."""

    def __init__(self, folder):
        self.folder = folder
        with open(os.path.join(folder, 'run.json')) as f:
            self.meta = json.load(f)
        self.corpora = self.meta['corpora']
        self.cores = self.meta['core_counts']
        self.all_cores = self.cores[-1]
        self.timed = {}  # corpus -> name -> hyperfine's result
        self.memory = {}  # corpus -> name -> peak memory row
        for c in self.corpora:
            with open(os.path.join(folder, c + '.hyperfine.json')) as f:
                self.timed[c] = {r['command']: r for r in json.load(f)['results']}
            with open(os.path.join(folder, c + '.memory.json')) as f:
                self.memory[c] = {r['name']: r for r in json.load(f)}
        self.micro = None
        path = os.path.join(folder, 'scan_bench.json')
        if os.path.exists(path):
            with open(path) as f:
                self.micro = {b['name']: b for b in json.load(f)['benchmarks']}

    def has_older_open(self):
        return any(self.median(c, OLDER_OPEN, n) for c in self.corpora for n in self.cores)

    @staticmethod
    def name(tool, cores):
        return '%s, %d core%s' % (tool, cores, 's'[:cores != 1])

    def median(self, corpus, tool, cores=None):
        r = self.timed.get(corpus, {}).get(tool if cores is None else self.name(tool, cores))
        return r['median'] if r else None

    def rss(self, corpus, tool, cores=None):
        r = self.memory.get(corpus, {}).get(tool if cores is None else self.name(tool, cores))
        return r['max_rss_kib'] * 1024 if r and r['max_rss_kib'] is not None else None

    def lines(self, corpus, name):
        r = self.memory.get(corpus, {}).get(name)
        return r['lines'] if r else None

    # --- the targets ------------------------------------------------------------------------

    def targets(self):
        """Rows (target, corpus, measured, met) computed from this run; met is None when the run
        lacks what the target needs."""
        rows = []

        def lh(c, n):
            return self.median(c, 'linkharvest', n)

        def bound(c, n):
            return self.median(c, 'bound', n)

        def have(*values):
            return all(v is not None for v in values)

        for c in self.corpora:
            steps = [(a, b) for a, b in ((1, 2), (2, 4), (4, 8)) if b in self.cores]
            vals = [(a, b, lh(c, a), lh(c, b)) for a, b in steps]
            ok = all(have(x, y) and y <= 0.95 * x for _, _, x, y in vals) if vals else None
            shown = ' / '.join('%s→%s' % (ms(x), ms(y)) for _, _, x, y in vals)
            rows.append(('every doubling of cores at least 5%% faster: %s cores (ms)' %
                         ', '.join(str(b) for _, b, _, _ in vals), c, shown, ok))
        if 'B' in self.corpora and 8 in self.cores:
            x, y = lh('B', 1), lh('B', 8)
            rows.append(('one big page across the cores: 8 cores at least 4.5× faster than 1', 'B',
                         '%.2f× faster' % (x / y) if have(x, y) else '–',
                         x / y >= 4.5 if have(x, y) else None))
        one_core = {'R': 1.6, 'B': 1.8, 'M': 1.5}
        eight_cores = {'R': 1.8, 'B': 1.8, 'M': 1.35}
        for c in self.corpora:
            limit = one_core.get(c, 1.6)
            x, y = lh(c, 1), bound(c, 1)
            rows.append(('1 core within %.2g× of the 1-core bound' % limit, c, times(x, y),
                         x <= limit * y if have(x, y) else None))
        if 8 in self.cores:
            for c in self.corpora:
                limit = eight_cores.get(c, 1.8)
                x, y = lh(c, 8), bound(c, 8)
                rows.append(('8 cores within %.3g× of the 8-core bound' % limit, c, times(x, y),
                             x <= limit * y if have(x, y) else None))
        for c in self.corpora:
            for n, limit in ((1, 16), (self.all_cores, 64)):
                m = self.rss(c, 'linkharvest', n)
                rows.append(('peak memory on %d core%s under %d MiB' % (n, 's'[:n != 1], limit), c,
                             '%.1f MiB' % (m / MIB) if m else '–',
                             m < limit * MIB if m else None))
        return rows

    # --- the picture ------------------------------------------------------------------------

    def plot(self, svg):
        """Draws time against cores, one panel per corpus, with gnuplot; keeps its data and
        script beside the raw results."""
        dat = os.path.join(self.folder, 'scaling.dat')
        with open(dat, 'w') as f:
            for c in self.corpora:
                f.write('# corpus %s: cores, then ms of %s\n' % (
                    c, ', '.join(TOOLS + (OLDER_OPEN,))))
                for n in self.cores:
                    vals = [self.median(c, t, n) for t in TOOLS + (OLDER_OPEN,)]
                    f.write('%d %s\n' % (n, ' '.join('NaN' if v is None else '%.3f' % (v * 1000)
                                                    for v in vals)))
                f.write('\n\n')
        titles = {'R': 'R: %s real pages', 'B': 'B: one page of %s', 'M': 'M: %s small pages'}
        gp = ['set terminal svg size %d,420 dynamic font "sans,13" background "white"' %
              max(640, 460 * len(self.corpora)),
              'set output "%s"' % os.path.relpath(svg, self.folder),
              'set multiplot layout 1,%d title "Time against cores (median ms, log scales; '
              'lower is better)"' % len(self.corpora),
              'set logscale xy 2', 'set xtics (%s)' % ', '.join('"%d" %d' % (n, n)
                                                             for n in self.cores),
              'set xrange [0.85:%g]' % (self.all_cores * 1.15), 'set xlabel "cores"',
              'set ylabel "ms"', 'set grid', 'set key below horizontal samplen 2 width -2',
              'set format y "%g"', 'set ytics auto']
        for i, c in enumerate(self.corpora):
            p = self.meta['profiles'][c]
            size = size_text(p['bytes']) if c == 'B' else '{:,}'.format(p['pages'])
            gp.append('set title "%s"' % (titles[c] % size))
            gp.append('plot "%s" index %d using 1:2 with linespoints lw 2 pt 7 lc rgb "#d62728" '
                      'title "linkharvest", "" index %d using 1:3 with linespoints lw 2 pt 5 '
                      'dt 2 lc rgb "#2ca02c" title "bound", "" index %d using 1:4 with '
                      'linespoints lw 2 pt 9 lc rgb "#1f77b4" title "rg"' %
                      (os.path.basename(dat), i, i, i) + (
                          ', "" index %d using 1:5 with linespoints lw 1 pt 6 dt 3 lc rgb '
                          '"#d62728" title "linkharvest, older page open"' % i
                          if self.has_older_open() else ''))
        gp.append('unset multiplot')
        script = os.path.join(self.folder, 'scaling.gp')
        with open(script, 'w') as f:
            f.write('\n'.join(gp) + '\n')
        subprocess.run(['gnuplot', os.path.basename(script)], cwd=self.folder, check=True)
        # gnuplot names the data file as given; the SVG does not depend on where it ran.

    # --- the tables -------------------------------------------------------------------------

    def scaling_table(self):
        head = '| corpus | tool | ' + ' | '.join(
            '%d core%s' % (n, 's'[:n != 1]) for n in self.cores) + ' |'
        out = [head, '|---|---|' + '--:|' * len(self.cores)]
        for c in self.corpora:
            for t in TOOLS:
                out.append('| %s | %s | %s |' % (c, t, ' | '.join(
                    ms(self.median(c, t, n)) for n in self.cores)))
            out.append('| %s | linkharvest ÷ bound | %s |' % (c, ' | '.join(
                times(self.median(c, 'linkharvest', n), self.median(c, 'bound', n))
                for n in self.cores)))
            if any(self.median(c, OLDER_OPEN, n) for n in self.cores):
                out.append('| %s | %s | %s |' % (c, OLDER_OPEN, ' | '.join(
                    ms(self.median(c, OLDER_OPEN, n)) for n in self.cores)))
                out.append('| %s | older page open ÷ bound | %s |' % (c, ' | '.join(
                    times(self.median(c, OLDER_OPEN, n), self.median(c, 'bound', n))
                    for n in self.cores)))
            if any(self.median(c, REPLACING, n) for n in self.cores):
                out.append('| %s | %s | %s |' % (c, REPLACING, ' | '.join(
                    ms(self.median(c, REPLACING, n)) for n in self.cores)))
                out.append('| %s | replacing ÷ without | %s |' % (c, ' | '.join(
                    times(self.median(c, REPLACING, n), self.median(c, 'linkharvest', n))
                    for n in self.cores)))
        return out

    def file_system_text(self):
        fs = self.meta.get('file_system')
        if not fs:
            return 'the file system of the corpora'
        discard = 'discard' in fs['options'].split(',')
        return '%s, mounted %s discard' % (fs['type'], 'with' if discard else 'without')

    def replacing_sentence(self):
        """A sentence on what replacing a previous vystup.txt costs, one core and all."""
        parts = []
        for c in self.corpora:
            got = [(self.median(c, REPLACING, n), self.median(c, 'linkharvest', n))
                   for n in (1, self.all_cores)]
            if any(x is None or y is None for x, y in got):
                return None
            (x1, y1), (xa, ya) = got
            parts.append('%s %s on 1 core and %s on all (%s and %s the runs without one)' % (
                c, secs(x1), secs(xa), times(x1, y1), times(xa, ya)))
        return ('The times above are of runs into a folder without `vystup.txt`. Replacing the '
                'one the run before left (written back to disk first), on the corpora\'s file '
                'system (%s), takes %s. The old file\'s blocks are freed when the run lets go of '
                'it, after the new file has its name.' % (
                    self.file_system_text(), '; '.join(parts)))

    def readme_table(self):
        a = self.all_cores
        older = self.has_older_open()
        out = ['| corpus | bound, 1 core | linkharvest, 1 core | rg -j1 | bound, 8 cores '
               '| linkharvest, 8 cores | rg -j8 | linkharvest, all %d cores |%s' % (
                   a, ' older page open, 1 / 8 cores |' if older else ''),
               '|---|--:|--:|--:|--:|--:|--:|--:|' + ('--:|' if older else '')]
        for c in self.corpora:
            p = self.meta['profiles'][c]
            what = {'R': 'R: {:,} real pages, {:.0f} MiB'.format(p['pages'], p['bytes'] / MIB),
                    'B': 'B: one page of ' + size_text(p['bytes']),
                    'M': 'M: {:,} pages of 2 KB'.format(p['pages'])}[c]
            lh1, lh8, lha = (self.median(c, 'linkharvest', n) for n in (1, 8, a))
            b1, b8 = self.median(c, 'bound', 1), self.median(c, 'bound', 8)
            row = '| %s | %s | %s (%s) | %s | %s | %s (%s) | %s | %s |' % (
                what, secs(b1), secs(lh1), times(lh1, b1), secs(self.median(c, 'rg', 1)),
                secs(b8), secs(lh8), times(lh8, b8), secs(self.median(c, 'rg', 8)), secs(lha))
            if older:
                o1, o8 = self.median(c, OLDER_OPEN, 1), self.median(c, OLDER_OPEN, 8)
                row += ' %s (%s) / %s (%s) |' % (secs(o1), times(o1, b1), secs(o8), times(o8, b8))
            out.append(row)
        return out

    def micro_lines(self):
        if not self.micro:
            return []
        out = ['| benchmark | time per pass | MB/s |', '|---|--:|--:|']
        for name, b in self.micro.items():
            out.append('| %s | %.1f ms | {:,.0f} |'.format(b['bytes_per_second'] / 1e6) % (
                name, b['real_time']))
        return out

    def where_the_time_goes(self):
        """A sentence on B's one-thread time: the scanner's and the copy's share of it."""
        if not self.micro or 'scan/B' not in self.micro or 'B' not in self.corpora:
            return None
        size = self.meta['profiles']['B']['bytes']
        scan = size / self.micro['scan/B']['bytes_per_second']
        copy = size / self.micro['copy/B']['bytes_per_second']
        lh = self.median('B', 'linkharvest', 1)
        bound = self.median('B', 'bound', 1)
        if lh is None or bound is None:
            return None
        return ('On B the scanner alone, over the page already in memory, takes %s (%.1f GB/s, '
                'Google Benchmark, bench/scan_bench.cc) of linkharvest\'s %s on one core; the '
                'bound reads and searches the same page in %s, and a bare copy of its bytes in '
                '64 KiB runs takes %s. So about %.0f%% of the one-core time is the scanner and '
                'the rest the reading and the output.' % (
                    secs(scan), self.micro['scan/B']['bytes_per_second'] / 1e9, secs(lh),
                    secs(bound), secs(copy), 100 * scan / lh))

    def full_table(self):
        out = ['| corpus | command | runs | median | σ | × bound, same cores | × floor '
               '| peak memory | lines out |', '|---|---|--:|--:|--:|--:|--:|--:|--:|']
        for c in self.corpora:
            floor = self.median(c, 'floor: wc -l')
            for name, r in self.timed[c].items():
                mem = self.memory[c].get(name, {})
                cores = mem.get('cores')
                bound = self.median(c, 'bound', cores) if cores and not name.startswith(
                    'bound') else None
                lines = mem.get('lines')
                out.append('| %s | %s | %d | %s | %s | %s | %s | %s | %s |' % (
                    c, name, len(r['times']), secs(r['median']), secs(r['stddev'] or 0),
                    times(r['median'], bound) if bound else '', times(r['median'], floor),
                    '%.1f MiB' % (mem['max_rss_kib'] / 1024) if mem.get('max_rss_kib') else '–',
                    '-' if lines is None else lines))
        return out

    def results(self, svg_name, run_path):
        m = self.meta
        mach = m['machine']
        total = sum(s['seconds'] for s in m['stages'])
        out = ['# linkharvest benchmark results', '',
               '- date: %s; raw results: `%s/`' % (m['date'], run_path),
               '- machine: %s, %d processors (%s)%s; held with taskset to the first 1, 2, 4, 8 '
               'and all of %s' % (mach['cpu'], mach['processors'],
                                  'AVX2' if mach['avx2'] else 'no AVX2',
                                  ', %d GiB' % mach['memory_gib'], m['cpus']),
               '- program: %s' % (m['program_note'] or m['program']),
               '- tools: ' + ', '.join(m['tools'].values()),
               '- %d timed runs per command after one warm-up; the run took %.0f s (%s)' % (
                   m['runs'], total, ', '.join('%s %.0f s' % (s['stage'], s['seconds'])
                                               for s in m['stages'])),
               '',
               'Machines are shared and noisy: only ratios from one run compare. Absolute times '
               'from different runs or machines do not.', '',
               '## Corpora', '',
               '| corpus | pages | size | bytes per tag | bytes per href | what |',
               '|---|--:|--:|--:|--:|---|']
        for c in self.corpora:
            p = m['profiles'][c]
            out.append('| %s | %d | %.1f MiB | %.1f | %.1f | %s |' % (
                c, p['pages'], p['bytes'] / MIB, p['bytes_per_tag'], p['bytes_per_href'],
                m['about'][c]))
        out += ['', '## Scaling', '',
                'Median ms on 1, 2, 4, 8 and all cores (`taskset -c 0-(N-1)`): linkharvest, which '
                'runs as many threads as the processors it may use, into a folder without '
                '`vystup.txt`; the bound (`bench/bound.cc`: '
                'the pages read with the fewest system calls and searched for `F="` with AVX2, '
                '`-j N` threads, each opening pages in a descriptor table of its own, one big '
                'page cut into pieces read with pread); `rg -jN`; and '
                'linkharvest replacing the `vystup.txt` that the run before left, written back '
                'to disk first (%s).' % self.file_system_text() + (
                    ' "Older page open" is linkharvest built to open every page as on a kernel '
                    'without the one-call page open (a look through an O_PATH descriptor, then '
                    'the open through /proc), which it takes there.' if self.has_older_open()
                    else ''), '']
        out += self.scaling_table()
        sentence = self.replacing_sentence()
        if sentence:
            out += ['', sentence]
        out += ['', '![time against cores](%s)' % svg_name, '', '## Targets', '',
                'Computed from this run.', '',
                '| target | corpus | this run | met |', '|---|---|--:|---|']
        for target, c, shown, ok in self.targets():
            out.append('| %s | %s | %s | %s |' % (
                target, c, shown, '–' if ok is None else 'met' if ok else '**missed**'))
        tried = os.path.join(BENCH, 'TRIED.md')
        if os.path.exists(tried):
            with open(tried) as f:
                out += ['', '## What was tried', '', f.read().rstrip('\n')]
        out += ['', '## Every command', '',
                'Median wall time, the ratio to the bound on as many cores and to the reading '
                'floor (`wc -l` over every page, one thread), the peak memory (maximum resident '
                'set, one run; for a pipeline its largest process: on M the floor\'s and grep\'s '
                'is find\'s) and the lines each wrote (ripgrep and grep take every `href="` in the '
                'text, linkharvest only those inside a tag; the bound: the markers it '
                'counted).', '']
        out += self.full_table()
        if self.micro:
            out += ['', '## The scanner alone', '',
                    '`bench/scan_bench.cc` (Google Benchmark), one core: the block scanner over '
                    'R\'s pages and the first 64 MiB of B held in memory, fed in 64 KiB runs as '
                    'the program reads them; `copy/` moves the same bytes once in the same runs.',
                    '']
            out += self.micro_lines()
            sentence = self.where_the_time_goes()
            if sentence:
                out += ['', sentence]
        out += ['', '## Commands', '',
                'Each runs under bash in its corpus folder (bench/corpora/R, B or M); ../out is '
                'bench/corpora/out; linkharvest writes vystup.txt in the corpus folder.', '']
        for c in self.corpora:
            out += ['%s:' % c, '']
            for r in self.memory[c].values():
                if r.get('prepare'):
                    out.append('    %s    # before each run: %s' % (r['command'], r['prepare']))
                else:
                    out.append('    ' + r['command'])
            out.append('')
        return '\n'.join(out).rstrip('\n') + '\n'

    def readme_section(self):
        met = [ok for _, _, _, ok in self.targets() if ok is not None]
        missed = [(t, c) for t, c, _, ok in self.targets() if ok is False]
        out = [BEGIN,
               '<!-- Written by bench/report.py from bench/runs/%s; rerun bench/run rather than '
               'edit. -->' % os.path.basename(os.path.normpath(self.folder)), '',
               'From one run on a shared %d-processor %s (%s; medians; only ratios within one '
               'run compare). "Bound" is `bench/bound.cc`: the pages read with the fewest system '
               'calls, each thread opening them in a descriptor table of its own, and searched '
               'for the marker with AVX2, what the machine can do for the '
               'job; the times in brackets are linkharvest against it.%s' % (
                   self.meta['machine']['processors'], self.meta['machine']['cpu'],
                   self.meta['date'][:10], ' "Older page open" is linkharvest as it runs on a '
                   'kernel without the one-call page open (Debian 12\'s, for one).'
                   if self.has_older_open() else ''), '']
        out += self.readme_table()
        out += ['', '![time against cores on R, B and M](bench/scaling.svg)', '',
                '%d of the %d targets in `bench/RESULTS.md` are met in this run.' % (
                    len(met) - len(missed), len(met))]
        if missed:
            by = {}
            for t, c in missed:
                by.setdefault(t.split(':')[0], []).append(c)
            out[-1] += ' Missed: ' + '; '.join('%s (%s)' % (t, ', '.join(cs))
                                               for t, cs in by.items()) + '.'
            out[-1] += (' What was tried for them, each with its measured effect, is in '
                        '`bench/RESULTS.md` (from `bench/TRIED.md`).')
        one = [self.rss(c, 'linkharvest', 1) for c in self.corpora]
        every = [self.rss(c, 'linkharvest', self.all_cores) for c in self.corpora]
        if None not in one + every:
            out[-1] += (' Peak memory stayed at or under %.1f MiB on one core and %.1f MiB on all '
                        'cores.' % (max(one) / MIB, max(every) / MIB))
        sentence = self.where_the_time_goes()
        if sentence:
            out += ['', sentence]
        sentence = self.replacing_sentence()
        if sentence:
            out += ['', sentence]
        out.append(END)
        # The prose wrapped as the rest of README.md is; tables and comments as they stand.
        return '\n'.join(line if line[:1] in ('|', '<', '!') else '\n'.join(
            textwrap.wrap(line, 100, break_long_words=False, break_on_hyphens=False)) or line
            for line in out)


def rewrite_readme(path, section):
    with open(path) as f:
        text = f.read()
    start, end = text.find(BEGIN), text.find(END)
    if start < 0 or end < start:
        sys.exit('bench: error: %s has no %s ... %s lines to rewrite' % (path, BEGIN, END))
    text = text[:start] + section + text[end + len(END):]
    with open(path, 'w') as f:
        f.write(text)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--record', action='store_true',
                    help="write bench/RESULTS.md, bench/scaling.svg and README.md's table")
    ap.add_argument('folder', help='the raw results of one run')
    a = ap.parse_args(argv)
    run = Run(a.folder)
    rel = os.path.relpath(os.path.abspath(a.folder), ROOT)
    if a.record:
        results, svg, readme = (os.path.join(BENCH, 'RESULTS.md'),
                                os.path.join(BENCH, 'scaling.svg'), os.path.join(ROOT, 'README.md'))
    else:
        results, svg, readme = (os.path.join(a.folder, 'RESULTS.md'),
                                os.path.join(a.folder, 'scaling.svg'), None)
    run.plot(os.path.abspath(svg))
    text = run.results(os.path.basename(svg), rel)
    with open(results, 'w') as f:
        f.write(text)
    if readme:
        rewrite_readme(readme, run.readme_section())
    print(text)
    print('bench: wrote %s and %s%s' % (results, svg, ' and the table in ' + readme if readme
                                        else ''), file=sys.stderr)


if __name__ == '__main__':
    main(sys.argv[1:])
