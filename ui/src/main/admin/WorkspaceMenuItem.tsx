// The profile menu's entry to the workspace view, for those who may manage the active workspace.
import * as Menu from '@radix-ui/react-dropdown-menu';
import { useQuery } from '@tanstack/react-query';
import { Users } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { organizationsQuery } from '../app/recordings';
import { useSession } from '../stores/session';
import { useView } from '../stores/view';
import { useWorkspace } from '../stores/workspace';
import { mayManage } from './rules';

export function WorkspaceMenuItem() {
  const { t } = useTranslation('workspaces');
  const user = useSession((s) => s.user);
  const orgGuid = useWorkspace((s) => s.activeOrgGuid);
  const organizations = useQuery({ ...organizationsQuery, enabled: !!user });
  const org = organizations.data?.find((o) => o.guid === orgGuid);
  if (!org || !mayManage(org, user?.id ?? null)) return null;
  return (
    <Menu.Item className="mk-menu-item" data-testid="menu-workspace" onSelect={() => useView.getState().setView('workspace')}>
      <Users size={16} aria-hidden /> {t('admin.menu')}
    </Menu.Item>
  );
}
