# bash completion for sgitool: each command offers the options it takes.
_sgitool() {
  local cur prev command
  cur="${COMP_WORDS[COMP_CWORD]}"
  prev="${COMP_WORDS[COMP_CWORD-1]}"
  if [[ $COMP_CWORD -eq 1 ]]; then
    COMPREPLY=($(compgen -W "check info decode encode --help --version" -- "$cur"))
    return
  fi
  command="${COMP_WORDS[1]}"
  case "$prev" in
    --from)
      case "$command" in
        decode) COMPREPLY=($(compgen -W "sgi" -- "$cur")) ;;
        *) COMPREPLY=($(compgen -W "png pgm ppm pam tiff jpeg sgi" -- "$cur")) ;;
      esac
      return ;;
    --to)
      case "$command" in
        encode) COMPREPLY=($(compgen -W "sgi rgb" -- "$cur")) ;;
        *) COMPREPLY=($(compgen -W "png pgm ppm pam tiff jpeg" -- "$cur")) ;;
      esac
      return ;;
    --channels) COMPREPLY=($(compgen -W "gray gray-alpha rgb rgba" -- "$cur")); return ;;
    --depth) COMPREPLY=($(compgen -W "8 16" -- "$cur")); return ;;
    -o|--output-dir) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    --module) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    -j|--jobs|--quality|--max-memory|--imagename) return ;;
  esac
  if [[ "$cur" == -* ]]; then
    local common="--module -q --quiet -h --help"
    local convert="--from --to -o --output-dir -j --jobs --channels --drop-alpha --depth
      --max-memory -n --no-clobber --sync"
    local words
    case "$command" in
      check) words="--deep --max-memory $common" ;;
      info) words="--json --max-memory $common" ;;
      decode) words="$convert --quality $common" ;;
      encode) words="$convert --rle --verbatim --imagename $common" ;;
      *) words="$common" ;;
    esac
    COMPREPLY=($(compgen -W "$words" -- "$cur"))
    return
  fi
  COMPREPLY=($(compgen -f -- "$cur"))
}
complete -o filenames -F _sgitool sgitool
