// The active workspace's folders in the sidebar: two levels, each row a scope of the list and a
// drop target for dragged recordings, with its menu and the folder dialogs.
import * as Menu from '@radix-ui/react-dropdown-menu';
import { useQuery } from '@tanstack/react-query';
import { ChevronRight, Ellipsis, FolderPlus, Pencil, Plus, Trash2 } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { organizationsQuery } from '../app/recordings';
import { type Folder, buildFolderTree, foldersQuery, organizationQuery } from '../app/workspaces';
import { useDrafts } from '../drafts/store';
import { useDrag } from '../stores/drag';
import { useSession } from '../stores/session';
import { useView } from '../stores/view';
import { useWorkspace } from '../stores/workspace';
import { DeleteFolderDialog } from './DeleteFolderDialog';
import { FolderDialog, type FolderDialogRequest } from './FolderDialog';
import { FolderIcon } from './icons';
import { folderUploadPercent, scopeFolder, scopeLost } from './rules';

/** The rights of the active workspace that the sidebar needs (its own read, else the list's). */
export function useManageFolders(orgGuid: string | null): boolean {
  const signedIn = useSession((s) => s.user !== null);
  const organization = useQuery(organizationQuery(orgGuid));
  const organizations = useQuery({ ...organizationsQuery, enabled: signedIn });
  const org = organization.data ?? organizations.data?.find((o) => o.guid === orgGuid);
  const policy = org?.policy as { manage_folders?: unknown } | null | undefined;
  return policy?.manage_folders === true;
}

/** The folder under the dragged recordings ("" for "Все записи"), or null. */
export function useDropHover(): string | null {
  return useDrag((s) => (s.items.length > 0 ? s.target : null));
}

interface RowProps {
  folder: Folder;
  level: 1 | 2;
  subfolders: number;
  open: boolean;
  collapsed: boolean;
  canManage: boolean;
  onEdit: (request: FolderDialogRequest) => void;
  onDelete: (folder: Folder) => void;
}

type MenuProps = Pick<RowProps, 'folder' | 'level' | 'canManage' | 'onEdit' | 'onDelete'>;

/**
 * A row's menu, built the first time it is opened (and kept from then on): a tree of a thousand
 * folders would otherwise build a thousand menus that nobody opens.
 */
function FolderRowMenu({ folder, level, canManage, onEdit, onDelete }: MenuProps) {
  const { t } = useTranslation('workspaces');
  const [mounted, setMounted] = useState(false);
  const stop = (e: { stopPropagation: () => void }) => e.stopPropagation();
  const trigger = (
    <button
      type="button"
      className="mk-folder-menu"
      data-testid="folder-menu"
      aria-label={t('sidebar.tree.menu')}
      aria-haspopup="menu"
      title={t('sidebar.tree.menu')}
      onClick={(e) => {
        stop(e);
        setMounted(true);
      }}
    >
      <Ellipsis size={16} aria-hidden />
    </button>
  );
  if (!mounted) return trigger;
  return (
    <Menu.Root modal={false} defaultOpen>
      <Menu.Trigger asChild>{trigger}</Menu.Trigger>
      <Menu.Portal>
        {/* Clicks inside the portal still bubble to the row in React: keep them from scoping. */}
        <Menu.Content
          className="mk-menu"
          align="start"
          sideOffset={4}
          onClick={stop}
          // The dialogs opened from here take the focus; the trigger must not take it back.
          onCloseAutoFocus={(e) => e.preventDefault()}
        >
          {folder.policy?.rename === true && (
            <Menu.Item className="mk-menu-item" data-testid="folder-rename" onSelect={() => onEdit({ folder, parent: null })}>
              <Pencil size={16} aria-hidden /> {t('sidebar.tree.rename')}
            </Menu.Item>
          )}
          {canManage && level === 1 && (
            <Menu.Item
              className="mk-menu-item"
              data-testid="folder-add-sub"
              onSelect={() => onEdit({ folder: null, parent: folder.guid })}
            >
              <FolderPlus size={16} aria-hidden /> {t('sidebar.tree.add_sub')}
            </Menu.Item>
          )}
          <Menu.Item className="mk-menu-item mk-menu-danger" data-testid="folder-delete" onSelect={() => onDelete(folder)}>
            <Trash2 size={16} aria-hidden /> {t('sidebar.tree.delete')}
          </Menu.Item>
        </Menu.Content>
      </Menu.Portal>
    </Menu.Root>
  );
}

function FolderRow({ folder, level, subfolders, open, collapsed, canManage, onEdit, onDelete }: RowProps) {
  const { t } = useTranslation('workspaces');
  const orgGuid = useWorkspace((s) => s.activeOrgGuid);
  const listShown = useView((s) => s.mainView === 'list' || s.mainView === 'empty');
  const scoped = useWorkspace((s) => s.listScope.kind === 'folder' && scopeFolder(s.listScope) === folder.guid);
  const active = listShown && scoped;
  const hovered = useDropHover() === folder.guid;
  const percent = useDrafts((s) => folderUploadPercent(s.drafts, s.progress, orgGuid, folder.guid));
  const count = typeof folder.transcripts_count === 'number' ? folder.transcripts_count : 0;
  const stop = (e: { stopPropagation: () => void }) => e.stopPropagation();

  const scope = () => {
    useWorkspace.getState().setScope({ kind: 'folder', folderGuid: folder.guid });
    useView.getState().setView('list');
  };
  return (
    <div
      className="mk-folder-row"
      data-testid="folder-row"
      data-guid={folder.guid}
      data-level={level}
      data-active={active}
      data-drop-folder={folder.guid}
      data-drop-hover={hovered || undefined}
      title={collapsed ? folder.name : undefined}
      onClick={scope}
    >
      {!collapsed &&
        (subfolders > 0 ? (
          <button
            type="button"
            className="mk-folder-toggle"
            data-testid="folder-toggle"
            data-open={open}
            aria-expanded={open}
            aria-label={open ? t('sidebar.tree.close') : t('sidebar.tree.open')}
            onClick={(e) => {
              stop(e);
              useWorkspace.getState().toggleFolder(folder.guid);
            }}
          >
            <ChevronRight size={14} aria-hidden />
          </button>
        ) : (
          <span className="mk-folder-toggle" aria-hidden />
        ))}
      <button type="button" className="mk-folder-main" aria-label={collapsed ? folder.name : undefined}>
        <FolderIcon icon={folder.icon} />
        {!collapsed && (
          <span className="mk-folder-name" title={folder.name}>
            {folder.name}
          </span>
        )}
      </button>
      {!collapsed && percent !== null && (
        <span className="mk-folder-upload" data-testid="folder-upload" title={t('sidebar.tree.uploading', { percent })}>
          {percent}%
        </span>
      )}
      {!collapsed && (
        <span className="mk-folder-count" data-testid="folder-count">
          {count}
        </span>
      )}
      {!collapsed && <FolderRowMenu folder={folder} level={level} canManage={canManage} onEdit={onEdit} onDelete={onDelete} />}
    </div>
  );
}

export function FolderTree({ collapsed }: { collapsed: boolean }) {
  const { t } = useTranslation('workspaces');
  const orgGuid = useWorkspace((s) => s.activeOrgGuid);
  const scope = useWorkspace((s) => s.listScope);
  const closed = useWorkspace((s) => s.collapsedFolders);
  const signedIn = useSession((s) => s.user !== null);
  const folders = useQuery({ ...foldersQuery(orgGuid), enabled: !!orgGuid && signedIn });
  const canManage = useManageFolders(orgGuid);
  const list = useMemo(() => folders.data ?? [], [folders.data]);
  const tree = useMemo(() => buildFolderTree(list), [list]);
  const [editing, setEditing] = useState<FolderDialogRequest | null>(null);
  const [deleting, setDeleting] = useState<Folder | null>(null);

  // A folder deleted elsewhere takes the list back to all recordings.
  useEffect(() => {
    if (folders.isSuccess && scopeLost(scope, list)) useWorkspace.getState().setScope({ kind: 'all' });
  }, [folders.isSuccess, list, scope]);

  if (!orgGuid) return null;
  return (
    <>
      <li className="mk-nav-section mk-folder-head">
        {!collapsed && <span>{t('sidebar.tree.folders')}</span>}
        {!collapsed && canManage && (
          <button
            type="button"
            className="mk-icon-button mk-folder-new"
            data-testid="folder-new"
            title={t('sidebar.tree.new')}
            aria-label={t('sidebar.tree.new')}
            onClick={() => setEditing({ folder: null, parent: null })}
          >
            <Plus size={14} aria-hidden />
          </button>
        )}
      </li>
      {tree.map((node) => {
        const open = !closed.includes(node.folder.guid);
        return (
          <li key={node.folder.guid} className="mk-folder-node">
            <FolderRow
              folder={node.folder}
              level={1}
              subfolders={node.children.length}
              open={open}
              collapsed={collapsed}
              canManage={canManage}
              onEdit={setEditing}
              onDelete={setDeleting}
            />
            {open && node.children.length > 0 && (
              <ul className="mk-folder-children">
                {node.children.map((child) => (
                  <li key={child.guid}>
                    <FolderRow
                      folder={child}
                      level={2}
                      subfolders={0}
                      open={false}
                      collapsed={collapsed}
                      canManage={canManage}
                      onEdit={setEditing}
                      onDelete={setDeleting}
                    />
                  </li>
                ))}
              </ul>
            )}
          </li>
        );
      })}
      <FolderDialog request={editing} orgGuid={orgGuid} folders={list} tree={tree} onClose={() => setEditing(null)} />
      <DeleteFolderDialog folder={deleting} orgGuid={orgGuid} folders={list} onClose={() => setDeleting(null)} />
    </>
  );
}
