# bash completion for sgitool
_sgitool() {
  local cur prev
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  if [[ $COMP_CWORD -eq 1 ]]; then
    COMPREPLY=($(compgen -W "check info decode encode --help --version" -- "$cur"))
    return
  fi
  case "$prev" in
    --from|--to) COMPREPLY=($(compgen -W "png pgm ppm pam tiff jpeg sgi rgb" -- "$cur")); return ;;
    --channels) COMPREPLY=($(compgen -W "gray gray-alpha rgb rgba" -- "$cur")); return ;;
    --depth) COMPREPLY=($(compgen -W "8 16" -- "$cur")); return ;;
    -o|--output-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --module) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    -j|--jobs|--quality|--max-memory) return ;;
  esac
  if [[ "$cur" == -* ]]; then
    COMPREPLY=($(compgen -W "--rle --verbatim --from --to -o --output-dir -j --jobs --channels
      --drop-alpha --depth --quality --max-memory --sync --deep --json --module -q --quiet" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _sgitool sgitool
