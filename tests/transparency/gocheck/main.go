// Command gocheck checks a tiled transparency log with the Go reference packages
// golang.org/x/mod/sumdb/tlog and sumdb/note, code written apart from the proxy, so the suite
// does not grade the proxy's log with the proxy's own arithmetic.
//
//	gocheck check -key VKEY [-origin O] LOG [CHECKPOINT...]
//	gocheck fixture -dir DIR -key-seed HEX -name NAME -sizes 5,300,... [-entries FILE] [-keep DIR]
//
// check verifies LOG/checkpoint's Ed25519 line, reads the tiles through the reference tile
// reader, recomputes every entry's leaf hash from the entry bundles and proves each one included
// in the checkpoint's root, and proves every CHECKPOINT file (an earlier checkpoint of the same
// log) consistent with the current one and with the next smaller one. LOG is a directory or an
// http:// URL of the directory's prefix. It prints one line of counts and exits 0, or names the
// first failure and exits 1.
//
// fixture writes a log of its own with the reference packages: for each size in turn it appends
// entries, writes the new tiles and bundles and signs a checkpoint; -keep DIR keeps each signed
// checkpoint as DIR/checkpoint.<size>. Entries are read from FILE (one hex entry a line) or made
// as the known answers make them: byte i mod 251, then SHA-256 of "entry i".
package main

import (
	"bytes"
	"crypto/ed25519"
	"crypto/sha256"
	"encoding/base64"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"net/http"
	"os"
	"path/filepath"
	"sort"
	"strconv"
	"strings"

	"golang.org/x/mod/sumdb/note"
	"golang.org/x/mod/sumdb/tlog"
)

const tileHeight = 8

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: gocheck check|fixture ...")
		os.Exit(2)
	}
	var err error
	switch os.Args[1] {
	case "check":
		err = runCheck(os.Args[2:])
	case "fixture":
		err = runFixture(os.Args[2:])
	default:
		fmt.Fprintln(os.Stderr, "usage: gocheck check|fixture ...")
		os.Exit(2)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "gocheck:", err)
		os.Exit(1)
	}
}

// The C2SP layout is the reference's own without its height element: tile/8/L/N becomes
// tile/L/N, and the record tiles tile/8/data/N become the bundles tile/entries/N.
func layoutPath(t tlog.Tile) string {
	p := strings.TrimPrefix(t.Path(), fmt.Sprintf("tile/%d/", tileHeight))
	if strings.HasPrefix(p, "data/") {
		p = "entries/" + strings.TrimPrefix(p, "data/")
	}
	return "tile/" + p
}

// published says whether a log publishes tile t for a checkpoint of the given size: every full
// tile, and of the partial ones only those of that size.
func published(t tlog.Tile, size int64) bool {
	return t.W == 1<<tileHeight || int64(t.W) == (size>>(tileHeight*t.L))%(1<<tileHeight)
}

// logSource reads files of a log under a directory or an http:// prefix.
type logSource struct {
	dir string
	url string
}

var errNotFound = errors.New("not found")

func (s logSource) read(name string) ([]byte, error) {
	if s.url == "" {
		data, err := os.ReadFile(filepath.Join(s.dir, name))
		if errors.Is(err, os.ErrNotExist) {
			return nil, errNotFound
		}
		return data, err
	}
	resp, err := http.Get(s.url + "/" + name)
	if err != nil {
		return nil, err
	}
	defer resp.Body.Close()
	if resp.StatusCode == http.StatusNotFound {
		return nil, errNotFound
	}
	if resp.StatusCode != http.StatusOK {
		return nil, fmt.Errorf("GET %s: %s", name, resp.Status)
	}
	return io.ReadAll(resp.Body)
}

// tileReader serves the reference's tile requests from the C2SP paths. A partial tile may be
// gone once its full tile is written; the full tile's first W hashes are the same ones.
type tileReader struct {
	src   logSource
	cache map[string][]byte
}

func (r *tileReader) Height() int { return tileHeight }

func (r *tileReader) readTile(t tlog.Tile) ([]byte, error) {
	want := t.W * tlog.HashSize
	path := layoutPath(t)
	if data, ok := r.cache[path]; ok {
		return data, nil
	}
	data, err := r.src.read(path)
	if errors.Is(err, errNotFound) && t.W < 1<<tileHeight {
		full := t
		full.W = 1 << tileHeight
		data, err = r.src.read(layoutPath(full))
		if err == nil && len(data) == full.W*tlog.HashSize {
			data = data[:want]
		}
	}
	if err != nil {
		return nil, fmt.Errorf("tile %s: %w", path, err)
	}
	if len(data) != want {
		return nil, fmt.Errorf("tile %s: %d bytes, want %d", path, len(data), want)
	}
	r.cache[path] = data
	return data, nil
}

func (r *tileReader) ReadTiles(tiles []tlog.Tile) ([][]byte, error) {
	out := make([][]byte, len(tiles))
	for i, t := range tiles {
		data, err := r.readTile(t)
		if err != nil {
			return nil, err
		}
		out[i] = data
	}
	return out, nil
}

func (r *tileReader) SaveTiles([]tlog.Tile, [][]byte) {}

type checkpoint struct {
	origin string
	tree   tlog.Tree
	file   string
}

// openCheckpoint verifies the note's signature by the given key and reads its body: origin,
// size in decimal without leading zeros, base64 root; extension lines are allowed.
func openCheckpoint(msg []byte, verifier note.Verifier, file string) (checkpoint, error) {
	n, err := note.Open(msg, note.VerifierList(verifier))
	if err != nil {
		return checkpoint{}, fmt.Errorf("%s: signature: %w", file, err)
	}
	lines := strings.SplitAfter(n.Text, "\n")
	if len(lines) < 4 || lines[len(lines)-1] != "" {
		return checkpoint{}, fmt.Errorf("%s: a checkpoint needs origin, size and root lines", file)
	}
	origin := strings.TrimSuffix(lines[0], "\n")
	sizeText := strings.TrimSuffix(lines[1], "\n")
	size, err := strconv.ParseInt(sizeText, 10, 64)
	if err != nil || size < 0 || strconv.FormatInt(size, 10) != sizeText {
		return checkpoint{}, fmt.Errorf("%s: bad size line %q", file, sizeText)
	}
	root, err := base64.StdEncoding.DecodeString(strings.TrimSuffix(lines[2], "\n"))
	if err != nil || len(root) != tlog.HashSize {
		return checkpoint{}, fmt.Errorf("%s: bad root line %q", file, lines[2])
	}
	if origin == "" {
		return checkpoint{}, fmt.Errorf("%s: empty origin", file)
	}
	c := checkpoint{origin: origin, file: file}
	c.tree.N = size
	copy(c.tree.Hash[:], root)
	return c, nil
}

// readEntries reads the bundles of the first n entries.
func readEntries(src logSource, n int64) ([][]byte, error) {
	entries := make([][]byte, 0, n)
	for start := int64(0); start < n; start += 1 << tileHeight {
		width := n - start
		if width > 1<<tileHeight {
			width = 1 << tileHeight
		}
		t := tlog.Tile{H: tileHeight, L: -1, N: start >> tileHeight, W: int(width)}
		data, err := src.read(layoutPath(t))
		if errors.Is(err, errNotFound) && width < 1<<tileHeight {
			t.W = 1 << tileHeight
			data, err = src.read(layoutPath(t))
		}
		if err != nil {
			return nil, fmt.Errorf("bundle %s: %w", layoutPath(t), err)
		}
		for i := int64(0); i < width; i++ {
			if len(data) < 2 {
				return nil, fmt.Errorf("bundle %s: ends before entry %d", layoutPath(t), start+i)
			}
			size := int(binary.BigEndian.Uint16(data))
			if len(data) < 2+size {
				return nil, fmt.Errorf("bundle %s: entry %d cut short", layoutPath(t), start+i)
			}
			entries = append(entries, data[2:2+size])
			data = data[2+size:]
		}
		if t.W == int(width) && len(data) != 0 {
			return nil, fmt.Errorf("bundle %s: %d bytes after its %d entries", layoutPath(t), len(data), width)
		}
	}
	return entries, nil
}

func runCheck(args []string) error {
	fs := flag.NewFlagSet("check", flag.ExitOnError)
	vkey := fs.String("key", "", "the log's verifier key, name+hash+base64")
	wantOrigin := fs.String("origin", "", "the origin the checkpoint must name")
	fs.Parse(args)
	if *vkey == "" || fs.NArg() < 1 {
		return errors.New("usage: gocheck check -key VKEY LOG [CHECKPOINT...]")
	}
	verifier, err := note.NewVerifier(*vkey)
	if err != nil {
		return fmt.Errorf("verifier key: %w", err)
	}
	src := logSource{dir: fs.Arg(0)}
	if strings.HasPrefix(fs.Arg(0), "http://") {
		src = logSource{url: strings.TrimSuffix(fs.Arg(0), "/")}
	}
	msg, err := src.read("checkpoint")
	if err != nil {
		return fmt.Errorf("checkpoint: %w", err)
	}
	current, err := openCheckpoint(msg, verifier, "checkpoint")
	if err != nil {
		return err
	}
	if *wantOrigin != "" && current.origin != *wantOrigin {
		return fmt.Errorf("checkpoint: origin %q, want %q", current.origin, *wantOrigin)
	}
	if current.origin != verifier.Name() {
		return fmt.Errorf("checkpoint: origin %q is not the key's name %q", current.origin, verifier.Name())
	}

	reader := &tileReader{src: src, cache: map[string][]byte{}}
	hashes := tlog.TileHashReader(current.tree, reader)
	n := current.tree.N
	if n > 0 {
		root, err := tlog.TreeHash(n, hashes)
		if err != nil {
			return fmt.Errorf("tiles: %w", err)
		}
		if root != current.tree.Hash {
			return fmt.Errorf("tiles: tree hash %v, checkpoint root %v", root, current.tree.Hash)
		}
	}

	entries, err := readEntries(src, n)
	if err != nil {
		return err
	}
	// Every leaf hash through the reference tile reader, which authenticates what it returns
	// against the checkpoint's root, must be the hash of the bundle's entry.
	for start := int64(0); start < n; start += 1 << tileHeight {
		end := start + 1<<tileHeight
		if end > n {
			end = n
		}
		indexes := make([]int64, 0, end-start)
		for i := start; i < end; i++ {
			indexes = append(indexes, tlog.StoredHashIndex(0, i))
		}
		leaves, err := hashes.ReadHashes(indexes)
		if err != nil {
			return fmt.Errorf("tiles of entries %d to %d: %w", start, end-1, err)
		}
		for i, leaf := range leaves {
			if leaf != tlog.RecordHash(entries[start+int64(i)]) {
				return fmt.Errorf("entry %d: its bundle's bytes do not hash to its tile's leaf", start+int64(i))
			}
		}
	}

	// The tree rebuilt from the entries alone: each entry's inclusion proof must lead to the
	// signed root, and every tile the log serves for this size must be the rebuilt one.
	var stored []tlog.Hash
	rebuilt := tlog.HashReaderFunc(func(indexes []int64) ([]tlog.Hash, error) {
		out := make([]tlog.Hash, len(indexes))
		for i, x := range indexes {
			out[i] = stored[x]
		}
		return out, nil
	})
	for i, entry := range entries {
		more, err := tlog.StoredHashes(int64(i), entry, rebuilt)
		if err != nil {
			return err
		}
		stored = append(stored, more...)
	}
	for i, entry := range entries {
		proof, err := tlog.ProveRecord(n, int64(i), rebuilt)
		if err != nil {
			return fmt.Errorf("entry %d: inclusion proof: %w", i, err)
		}
		if err := tlog.CheckRecord(proof, n, current.tree.Hash, int64(i), tlog.RecordHash(entry)); err != nil {
			return fmt.Errorf("entry %d: not included in the checkpoint: %w", i, err)
		}
	}
	tiles := 0
	for _, t := range tlog.NewTiles(tileHeight, 0, n) {
		if !published(t, n) {
			continue
		}
		want, err := tlog.ReadTileData(t, rebuilt)
		if err != nil {
			return err
		}
		got, err := reader.readTile(t)
		if err != nil {
			return err
		}
		if !bytes.Equal(got, want) {
			return fmt.Errorf("tile %s: not the tile of the entries' tree", layoutPath(t))
		}
		tiles++
	}

	earlier := []checkpoint{}
	for _, file := range fs.Args()[1:] {
		msg, err := os.ReadFile(file)
		if err != nil {
			return err
		}
		c, err := openCheckpoint(msg, verifier, file)
		if err != nil {
			return err
		}
		if c.origin != current.origin {
			return fmt.Errorf("%s: origin %q, the log's is %q", file, c.origin, current.origin)
		}
		if c.tree.N > n {
			return fmt.Errorf("%s: size %d is past the current checkpoint's %d", file, c.tree.N, n)
		}
		earlier = append(earlier, c)
	}
	sort.Slice(earlier, func(i, j int) bool { return earlier[i].tree.N < earlier[j].tree.N })
	proofs := 0
	consistent := func(older, newer checkpoint) error {
		if older.tree.N == newer.tree.N {
			if older.tree.Hash != newer.tree.Hash {
				return fmt.Errorf("%s and %s: two roots for size %d", older.file, newer.file, older.tree.N)
			}
			return nil
		}
		if older.tree.N == 0 {
			return nil
		}
		r := tlog.TileHashReader(newer.tree, reader)
		proof, err := tlog.ProveTree(newer.tree.N, older.tree.N, r)
		if err != nil {
			return fmt.Errorf("%s to %s: consistency proof: %w", older.file, newer.file, err)
		}
		if err := tlog.CheckTree(proof, newer.tree.N, newer.tree.Hash, older.tree.N, older.tree.Hash); err != nil {
			return fmt.Errorf("%s is not consistent with %s: %w", older.file, newer.file, err)
		}
		proofs++
		return nil
	}
	for i, c := range earlier {
		if err := consistent(c, current); err != nil {
			return err
		}
		if i > 0 {
			if err := consistent(earlier[i-1], c); err != nil {
				return err
			}
		}
	}
	fmt.Printf("ok origin %s size %d: %d entries included, %d tiles match, %d checkpoints consistent (%d proofs), 0 bad\n",
		current.origin, n, len(entries), tiles, len(earlier), proofs)
	return nil
}

// knownAnswerEntry is entry i of the known answers: byte i mod 251, then SHA-256("entry i").
func knownAnswerEntry(i int64) []byte {
	sum := sha256.Sum256([]byte(fmt.Sprintf("entry %d", i)))
	return append([]byte{byte(i % 251)}, sum[:]...)
}

func readHexEntries(file string) ([][]byte, error) {
	data, err := os.ReadFile(file)
	if err != nil {
		return nil, err
	}
	var entries [][]byte
	for _, line := range strings.Fields(string(data)) {
		entry, err := hex.DecodeString(line)
		if err != nil {
			return nil, fmt.Errorf("%s: %w", file, err)
		}
		entries = append(entries, entry)
	}
	return entries, nil
}

func runFixture(args []string) error {
	fs := flag.NewFlagSet("fixture", flag.ExitOnError)
	dir := fs.String("dir", "", "the log directory to write")
	seedHex := fs.String("key-seed", "", "the Ed25519 seed, 64 hex digits")
	name := fs.String("name", "", "the key's name and the log's origin")
	sizesText := fs.String("sizes", "", "the sizes to sign checkpoints at, increasing")
	entriesFile := fs.String("entries", "", "entries in hex, one a line")
	keep := fs.String("keep", "", "keep each signed checkpoint as DIR/checkpoint.<size>")
	fs.Parse(args)
	seed, err := hex.DecodeString(*seedHex)
	if *dir == "" || *name == "" || err != nil || len(seed) != ed25519.SeedSize {
		return errors.New("usage: gocheck fixture -dir DIR -key-seed HEX -name NAME -sizes N,...")
	}
	pub := ed25519.NewKeyFromSeed(seed).Public().(ed25519.PublicKey)
	vkey, err := note.NewEd25519VerifierKey(*name, pub)
	if err != nil {
		return err
	}
	hash := strings.Split(vkey, "+")[1]
	signer, err := note.NewSigner("PRIVATE+KEY+" + *name + "+" + hash + "+" +
		base64.StdEncoding.EncodeToString(append([]byte{1}, seed...)))
	if err != nil {
		return err
	}
	var given [][]byte
	if *entriesFile != "" {
		if given, err = readHexEntries(*entriesFile); err != nil {
			return err
		}
	}

	var stored []tlog.Hash
	var entries [][]byte
	reader := tlog.HashReaderFunc(func(indexes []int64) ([]tlog.Hash, error) {
		out := make([]tlog.Hash, len(indexes))
		for i, x := range indexes {
			out[i] = stored[x]
		}
		return out, nil
	})
	write := func(path string, data []byte) error {
		full := filepath.Join(*dir, path)
		if err := os.MkdirAll(filepath.Dir(full), 0o755); err != nil {
			return err
		}
		return os.WriteFile(full, data, 0o644)
	}
	old := int64(0)
	for _, sizeText := range strings.Split(*sizesText, ",") {
		size, err := strconv.ParseInt(sizeText, 10, 64)
		if err != nil || size <= old {
			return fmt.Errorf("sizes must increase: %q", sizeText)
		}
		for i := old; i < size; i++ {
			entry := knownAnswerEntry(i)
			if given != nil {
				if i >= int64(len(given)) {
					return fmt.Errorf("%s holds %d entries, not %d", *entriesFile, len(given), size)
				}
				entry = given[i]
			}
			more, err := tlog.StoredHashes(i, entry, reader)
			if err != nil {
				return err
			}
			stored = append(stored, more...)
			entries = append(entries, entry)
		}
		for _, t := range tlog.NewTiles(tileHeight, old, size) {
			if !published(t, size) {
				continue
			}
			data, err := tlog.ReadTileData(t, reader)
			if err != nil {
				return err
			}
			if err := write(layoutPath(t), data); err != nil {
				return err
			}
			if t.L == 0 {
				var bundle bytes.Buffer
				for _, e := range entries[t.N<<tileHeight : t.N<<tileHeight+int64(t.W)] {
					binary.Write(&bundle, binary.BigEndian, uint16(len(e)))
					bundle.Write(e)
				}
				data := tlog.Tile{H: tileHeight, L: -1, N: t.N, W: t.W}
				if err := write(layoutPath(data), bundle.Bytes()); err != nil {
					return err
				}
			}
		}
		root, err := tlog.TreeHash(size, reader)
		if err != nil {
			return err
		}
		text := fmt.Sprintf("%s\n%d\n%s\n", *name, size, base64.StdEncoding.EncodeToString(root[:]))
		msg, err := note.Sign(&note.Note{Text: text}, signer)
		if err != nil {
			return err
		}
		if err := write("checkpoint", msg); err != nil {
			return err
		}
		if *keep != "" {
			if err := os.MkdirAll(*keep, 0o755); err != nil {
				return err
			}
			if err := os.WriteFile(filepath.Join(*keep, "checkpoint."+sizeText), msg, 0o644); err != nil {
				return err
			}
		}
		old = size
	}
	fmt.Println(vkey)
	return nil
}
