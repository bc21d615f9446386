// The folder icons' pictures; an unknown or missing icon draws as the plain folder.
import {
  Folder,
  FlaskConical,
  Handshake,
  LifeBuoy,
  type LucideIcon,
  Megaphone,
  Mic,
  Package,
  Scale,
  Users,
  Wallet,
} from 'lucide-react';
import type { FolderIcon as IconName } from '../app/workspaces';

const PICTURES: Record<IconName, LucideIcon> = {
  folder: Folder,
  team: Users,
  interview: Mic,
  research: FlaskConical,
  sales: Handshake,
  support: LifeBuoy,
  product: Package,
  legal: Scale,
  finance: Wallet,
  marketing: Megaphone,
};

export function FolderIcon({ icon, size = 16 }: { icon: string | null | undefined; size?: number }) {
  const Picture = (icon && Object.hasOwn(PICTURES, icon) ? PICTURES[icon as IconName] : null) ?? Folder;
  return <Picture size={size} aria-hidden />;
}
