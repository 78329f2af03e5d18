import {
  CustomerServiceOutlined,
  FileImageOutlined,
  FileOutlined,
  FilePdfOutlined,
  FileTextOutlined,
  FileWordOutlined,
  FileZipOutlined,
  FolderFilled,
  VideoCameraOutlined,
} from '@ant-design/icons-vue'

// How the screens open an entry, by its extension and category.
const TEXT = new Set(['txt', 'md', 'json', 'js', 'xml', 'ts', 'htm', 'html', 'css', 'php', 'go', 'java', 'yaml', 'yml', 'sql', 'sh', 'vue', 'ini', 'int', 'conf', 'c', 'h', 'py', 'bat', 'cmd', 'csv', 'log'])
const OFFICE = new Set(['doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx'])
const IMAGE_INLINE = new Set(['gif', 'png', 'jpeg', 'jpg', 'bmp', 'webp', 'svg', 'ico', 'icon', 'tif', 'tiff', 'heic'])
const VIDEO = new Set(['webm', 'ogg', 'mp4', 'mov', 'mpeg', 'm4v', 'wmv', 'flv', 'rmvb', 'mkv', 'avi', '3gp'])
const AUDIO = new Set(['mid', 'wav', 'flac', 'wave', 'mp3', 'wma', 'm4p', 'm4a', 'aac'])

export function extOf(f) {
  if (f.file_extension) return String(f.file_extension).toLowerCase()
  const i = (f.name || '').lastIndexOf('.')
  return i < 0 ? '' : f.name.slice(i + 1).toLowerCase()
}

export function kindOf(f) {
  if (f.type === 'folder') return 'folder'
  const ext = extOf(f)
  if (f.category === 'images' || IMAGE_INLINE.has(ext)) return 'image'
  if (VIDEO.has(ext)) return 'video'
  if (AUDIO.has(ext)) return 'audio'
  if (ext === 'pdf') return 'pdf'
  if (TEXT.has(ext)) return 'text'
  if (OFFICE.has(ext)) return 'office'
  if (ext === 'zip') return 'zip'
  return 'other'
}

// The icon of each kind, from the UI library's icon set (drawn as SVG, so no emoji font is needed).
export const kindIcon = {
  folder: FolderFilled, image: FileImageOutlined, video: VideoCameraOutlined, audio: CustomerServiceOutlined, pdf: FilePdfOutlined,
  text: FileTextOutlined, office: FileWordOutlined, zip: FileZipOutlined, other: FileOutlined,
}
